#pragma once
// The kind and the two times of one path, from a single statx(2): birth time when the
// file system keeps one, last-write time always. Thread-safe.
#include <optional>
#include <string>

#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/file_time.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::os {

struct EntryStat {
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;           // only with FollowLinks::kNo
  std::optional<FileTime> birth;  // none where the file system does not record it
  FileTime modified;
};

// The errno when the path (or, following links, its target) cannot be read.
SysResult<EntryStat> stat_entry(const std::string& path, FollowLinks follow);

}  // namespace quillmar::os
