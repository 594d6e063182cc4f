#pragma once
// The sync client's ignore mark: the extended attribute "user.com.dropbox.ignored" holding
// exactly "1". Files that must stay on this computer (the -wal and -shm of notes.db,
// snapshots, decrypted caches) carry it. A volume without user attributes behaves as one
// without named streams: marking fails (logged), the mark reads as absent.
// Thread safety: plain file operations; any thread.
#include <string>

#include "quillmar/platform/file_handle.h"
#include "quillmar/records/result.h"

namespace quillmar::db {

// Marks an existing path (file or folder); a missing path is skipped silently; a failure is
// logged "[mark_dropbox_ignored] failed for <path>: <error>" and never reported.
void mark_dropbox_ignored(const std::string& path);
bool is_dropbox_ignored(const std::string& path);
// Removes the mark; Ok when there was none; "marker_still_present" when it survives.
Status clear_dropbox_ignored(const std::string& path);

// A new file created for writing, carrying the mark before its first byte when the volume
// allows it. Owns the descriptor.
class MarkedFile final {
 public:
  MarkedFile(os::File file, bool marked) : file_(std::move(file)), marked_(marked) {}
  os::File& file() { return file_; }
  bool marked() const { return marked_; }

 private:
  os::File file_;
  bool marked_;
};
// AlreadyExists when anything exists at `path`; other metadata errors are returned.
Result<MarkedFile> write_dropbox_ignored_stream(const std::string& path);

// Marks "<folder>/notes.db-wal" then "<folder>/notes.db-shm" (missing ones skipped).
void mark_sidecars_dropbox_ignored(const std::string& wal_path, const std::string& shm_path);

}  // namespace quillmar::db
