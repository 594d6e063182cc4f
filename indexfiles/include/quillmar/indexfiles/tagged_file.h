#pragma once
// Small files identified by a content tag: the tag itself, the capped whole-file read
// that the index and preference files share, and the error texts of a failed replacement.
//
// Content tag: decimal size, a "-", then FNV-1a (64 bits) over the bytes written out in
// 16 lower-case hex digits; an empty file tags as "0-cbf29ce484222325". The empty text
// stands for "no file", which no present file can have, so a compare-and-swap against the
// empty tag means "create".
// Thread safety: pure functions and blocking file calls; the caller holds the file's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::indexfiles {

std::string content_tag(std::string_view bytes);

// A whole file and its tag.
struct TaggedFile {
  std::optional<std::string> bytes;  // none: the file does not exist
  std::string tag;                   // empty exactly when `bytes` is none
};

// Reads `path`, following links, when it is a regular file of at most `limit` bytes. A
// missing file, also one that vanishes between the checks, reads as absent. Errors:
//   "<prefix>_stat_failed: <os error>"  its metadata cannot be read (other than missing)
//   "<prefix>_not_a_file"               a folder or any other non-regular entry
//   "<prefix>_too_large"                over `limit` bytes, by its metadata or as read
//   "<prefix>_read_failed: <os error>"  the read fails (other than missing)
Result<TaggedFile> read_tagged_file(const std::string& path, std::uint64_t limit, std::string_view prefix);

// The same read without the tag, for a copy whose tag nobody compares (hashing a large
// file costs as much as reading it).
Result<std::optional<std::string>> read_capped_file(const std::string& path, std::uint64_t limit,
                                                    std::string_view prefix);

// The steps of a replacement by os::atomic_write_file (or a create by write_new_file and
// rename_noreplace), and the operating-system error text behind a failure of one.
enum class WriteStep { kCreateFolder, kCreateTemp, kWriteTemp, kSyncTemp, kRename };
struct WriteFailure {
  WriteStep step;
  std::string error;  // "<strerror> (os error N)", or the injected fault's text
};
WriteFailure describe_write_failure(const Status& failure);

// The operating-system error text of a failed file call, without the name of the step
// that the file layer puts before it ("remove: ", "rename: ", ...).
std::string os_error_of(const Status& failure);

}  // namespace quillmar::indexfiles
