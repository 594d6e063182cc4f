#pragma once
// File operations with the durability rules of the program: every file that replaces
// another by rename is written to a sibling temporary file and fsynced first, and its
// folder is fsynced after the rename. Fault points "atomic_write.before_rename" and
// "atomic_write.after_rename" let tests cut a replacement in the middle. Thread-safe
// (operations on different paths do not interact; the same path needs the caller's lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/records/result.h"

namespace quillmar::os {

// Whole-file reads. NotFound when missing.
Result<std::string> read_file(const std::string& path);
// Reads at most `limit` bytes; InvalidArgument "file too large" beyond it.
Result<std::string> read_file_limited(const std::string& path, std::uint64_t limit);
// read_file into `out`, whose capacity is kept (a worker reuses one buffer from file to
// file); on a failure `out` holds what was read before it, if anything.
Status read_file_into(const std::string& path, std::string& out);

// Writes `data` to "<path><temp_suffix>" (created fresh, mode 0600 unless `mode`),
// fsyncs it, renames it over `path` and fsyncs the folder. The temporary file is removed
// when any step fails; the target is then unchanged.
Status atomic_write_file(const std::string& path, std::string_view data, std::string_view temp_suffix = ".tmp",
                         unsigned mode = 0644);

// Creates `path` with create-new semantics and writes `data`, fsynced. AlreadyExists when
// the path exists (nothing is written then).
Status write_new_file(const std::string& path, std::string_view data, unsigned mode = 0644);

// Reads what an open descriptor has, up to `cap` bytes, waiting until at least one byte is
// there; 0 at end of input. An interrupted read is retried.
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap);
// Writes all of `data` to an open descriptor, retrying interrupted and partial writes.
Status write_all(int fd, std::string_view data);
// Asks the kernel to start writing an open file's changed pages to its disk now, without
// waiting for them, so that the fsync after a long write has less left to do; only a hint
// (a file system kept in memory ignores it), so a failure is ignored.
void start_writeback(int fd);
// Asks the kernel to start reading bytes [offset, offset + length) of an open file into the
// page cache now, without waiting for them, so that a read of them soon after finds them
// there; only a hint, so a failure is ignored.
void start_readahead(int fd, std::uint64_t offset, std::uint64_t length);

// Replaces the contents of an open file in place: seek 0, truncate, write, fsync.
Status rewrite_file_contents(File& file, std::string_view data);

// rename(2) after fsyncing the source; then fsyncs the target's folder. The fault point
// "rename_replace.flush" fails the flush of the source (nothing is renamed then).
// Writers whose rename may be refused by another program use atomic_replace_file
// (atomic_replace.h), which retries and falls back to an in-place copy.
Status rename_replace(const std::string& from, const std::string& to);
// renameat2(RENAME_NOREPLACE), falling back to link + unlink where the file system lacks
// it. AlreadyExists when `to` exists.
Status rename_noreplace(const std::string& from, const std::string& to);
// The bare rename of rename_noreplace, without the syncs; 0 or the errno (EEXIST when `to`
// exists).
int rename_noreplace_errno(const std::string& from, const std::string& to);

Status fsync_path(const std::string& path);
Status fsync_dir(const std::string& dir);
// Writes out everything waiting for the disk on the file system that holds the folder `dir`
// (syncfs), in one go: a caller that then flushes each of many files finds them written.
Status sync_file_system(const std::string& dir);

bool exists(const std::string& path);  // lstat succeeds
bool is_dir(const std::string& path);  // a real folder, links not followed
bool is_regular_file(const std::string& path);
Result<std::uint64_t> file_size(const std::string& path);

// mkdir -p; Ok when it already exists as a folder.
Status create_dirs(const std::string& path, unsigned mode = 0755);
// The same, answering 0 or the errno of the step that failed (ENOTDIR when a file is there).
int create_dirs_errno(const std::string& path, unsigned mode = 0755);
// Removes a file (NotFound when missing).
Status remove_file(const std::string& path);
// Removes a tree without following symbolic links (a link is removed, not its target): the
// folder above `path` is opened by its name, everything below it through descriptors
// (remove_tree_at, tree_removal.h).
Status remove_tree(const std::string& path);

// Names in a folder (no "." or ".."), unsorted.
Result<std::vector<std::string>> list_dir(const std::string& path);

// statvfs: f_bavail * f_frsize.
Result<std::uint64_t> free_space(const std::string& path);
struct DiskSpace {
  std::uint64_t total = 0;      // f_blocks * f_frsize
  std::uint64_t available = 0;  // f_bavail * f_frsize, as free_space
};
Result<DiskSpace> disk_space(const std::string& path);

struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_nanos = 0;
  std::int64_t ctime_nanos = 0;  // last status change
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;   // only from lstat_path
  std::uint32_t uid = 0;  // the owner
  bool operator==(const FileStamp&) const = default;
};
// Whether the entry described was made by the system: owned by root while this process runs
// as someone else (a link of the system's own layout, /home to /var/home, say), rather than
// by the user or a program of the user's.
bool made_by_system(const FileStamp& st);
// NotFound for a missing path (or a missing folder on the way), else IoError.
Result<FileStamp> stat_path(const std::string& path);   // follows links
Result<FileStamp> lstat_path(const std::string& path);  // the link itself
Result<FileStamp> stat_fd(int fd);                      // an open descriptor (fstat)

// Removes a file; Ok when it is already gone, else "<path>: <error text>".
Status remove_file_if_present(const std::string& path);

// rename(2) without any sync, unlink(2), rmdir(2) and mkdir(2) of one folder; 0 or the errno, for
// callers whose texts or retry rules need the error itself.
int rename_errno(const std::string& from, const std::string& to);
int unlink_errno(const std::string& path);
int rmdir_errno(const std::string& path);
int mkdir_errno(const std::string& path, unsigned mode);

// Up to `limit` bytes from the start of a file and the file's whole size, read through
// one descriptor. `no_follow`: a link is refused. NotFound when missing.
struct FilePrefix {
  std::string bytes;
  std::uint64_t size = 0;
};
Result<FilePrefix> read_file_prefix(const std::string& path, std::size_t limit, bool no_follow = false);

// Copies an open file from its start into a new file `to` (create-new, mode 0644),
// fsynced; `to` is removed again when a step fails.
Status copy_file_to_new(const File& from, const std::string& to);
// Copies an open file from its start to the end of the open `to`, fsynced.
Status copy_file_contents(const File& from, File& to);

// Appends the whole of `source` to the open `out`; 0 or the errno of the failed step.
int append_file_to(const std::string& source, File& out);

// This process's id.
std::int64_t process_id();

}  // namespace quillmar::os
