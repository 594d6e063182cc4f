#pragma once
// The change records of a mounted drive that the interface has not yet acknowledged, kept
// on disk for as long as the drive runs, so that a crash loses none of them. The file has
// the form of a held-events file (sealed with the notebook key, bound to the notebook id)
// and is written again whole, through a fsynced temporary file and a rename, once the
// queues changed; it goes when they are empty. The next mount of the same note reads it
// back: the new files it names enter the drive's view again and every record is queued
// again for the interface, which fetches and acknowledges it as any other.
// Thread safety: the writes of one journal take its mutex, so the file always ends with
// the newest queues.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/drive/drive_slot.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/drive_records.h"
#include "quillmar/records/result.h"

namespace quillmar::drive {

struct DriveJournal {
  std::string path;
  std::string notebook_id;
  HeldMountCtx ctx;
  std::atomic<bool> dirty{false};
  Mutex mu;
  std::vector<records::NewFileInfo> storing GUARDED_BY(mu);  // new files being encrypted
};

// "<dir>/<notebook id form>_<16 hex digits of the note folder's digest>.json".
std::string drive_journal_path(const std::string& dir, const std::string& notebook_id, const std::string& note_folder);

struct HeldEventsContents {
  HeldMountCtx ctx;
  records::DrainResult held;
};

// The records of a held-events text sealed for `notebook_id`; an error when the text is
// not such a file or does not open with `key`.
Result<HeldEventsContents> open_held_events_text(std::string_view text, const std::string& notebook_id,
                                                 const crypto::SecretBytes& key);

// Reads the journal back into a drive not yet mounted: new files whose resource the
// interface does not list yet and whose encrypted file is there are added to `fs`, and
// every record still meant for the interface is queued again, in its old order. A journal
// that cannot be read is moved aside under "<path>.unreadable". The number of records
// queued again.
std::size_t replay_drive_journal(DriveFileSystem& fs, DriveJournal& journal,
                                 const std::vector<records::ResourceMeta>& metas);

// Removes the file: the records went to the interface or into a held-events file.
void remove_drive_journal(DriveJournal& journal);

}  // namespace quillmar::drive
