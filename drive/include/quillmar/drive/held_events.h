#pragma once
// When the key of the mounted note's notebook leaves memory, the drive can neither read nor
// write any more: it is stopped, and the records the interface has not acknowledged are
// sealed with that key (still held by the drive) into a file of the held-events folder,
// which the interface opens after the next unlock (layout: records/held_events.md). Nothing
// here reaches the interface; failures are one line each on standard error.
// Thread safety: the stop owns its drive; the file names are claimed with exclusive creates.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/drive/drive_slot.h"
#include "quillmar/records/drive_records.h"
#include "quillmar/records/key_records.h"

namespace quillmar::keys {
struct NotebookKeyIndex;
}

namespace quillmar::drive {

struct HeldEventsFile {
  std::string notebook_id;
  std::int64_t sealed_at_ms = 0;
  records::HeldEventCounts counts;
  records::EncryptedBlob sealed;
};

// The compact file text, "v" 2 first.
std::string held_events_file_text(const HeldEventsFile& file);

// "YYYYMMDDTHHMMSS" in UTC of the whole seconds of `sealed_at_ms` (0 and below: 1970).
std::string held_events_stamp(std::int64_t sealed_at_ms);
// The id's first 100 characters with all but ASCII letters, digits, "-" and "_" replaced
// by "_" one character at a time; "nb" when that leaves nothing.
std::string notebook_id_file_form(std::string_view notebook_id);

// Seals the records and the mount's arguments with `key`, bound to the notebook id: the
// file a held-events folder keeps, not yet written. The error text is the start of the
// line that reports the loss.
Result<HeldEventsFile> seal_records(const std::string& notebook_id, const HeldMountCtx& ctx,
                                    const records::DrainResult& held, std::int64_t sealed_at_ms,
                                    const crypto::SecretBytes& key);

// Takes the key out of the drive and seals the records with it, bound to the notebook id.
// None when there is nothing to seal (no line then) or when the key is missing or the seal
// fails (a line each).
std::optional<HeldEventsFile> seal_held_events(MountedDrive& drive, const records::DrainResult& held,
                                               std::int64_t sealed_at_ms);

// Writes the file under the first free name "<stamp>_<id form>_<n>.json" (n from 1 to 999)
// through an exclusive, fsynced ".tmp" and a rename that never replaces; the folder (made
// mode 0700 when missing) is synced after. Its path, or none after a line naming the step.
std::optional<std::string> write_held_events_file(const std::string& dir, const HeldEventsFile& file);

// The whole stop of a drive taken out of the slot for a removed key: unmount, drain, wait
// for every cleanup, drain again, seal and write. The slot leaves `Stopping` at the end on
// every path.
void stop_drive_on_key_removal(DriveSlotCell& cell, MountedDrive& drive);

// The drive's step of the key eviction: a mounted drive whose notebook no longer has a key
// is taken out of the slot and stopped as above on the cell's stop pool (on this thread
// when none is set), without waiting for it.
void stop_drive_for_evicted_keys(const std::shared_ptr<DriveSlotCell>& cell, keys::NotebookKeyIndex& index);

}  // namespace quillmar::drive
