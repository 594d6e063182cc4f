/*
 * Deletes temporary files that an unfinished resource write left in a note folder and, one level
 * down, in its shard folders. Names are matched first, then the entry itself is checked without
 * following links, so a linked file or shard folder is left alone. A failed listing, check or
 * removal is passed over and shows only as a lower count.
 */
#include "quillmar/drive/leftover_temps.h"

#include <fmt/core.h>

#include <algorithm>

#include "quillmar/drive/drive_mount.h"
#include "quillmar/platform/entry_stat.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"

namespace quillmar::drive {
namespace {

constexpr std::string_view kTmp = ".tmp";
constexpr std::size_t kHexDigits = 16;

std::size_t remove_in(const std::string& dir, std::string_view extension) {
  auto names = os::list_dir(dir);
  if (!names.ok()) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_leftover_resource_temp(name, extension)) continue;
    const std::string path = os::join(dir, name);
    auto st = os::stat_entry(path, os::FollowLinks::kNo);
    if (!st.ok() || !st->is_regular) continue;
    if (os::remove_file(path).ok()) ++removed;
  }
  return removed;
}

}  // namespace

// Takes names made of a file name, a dot, 16 lower-case hex digits and ".tmp". With the extension
// ".enc", "a.enc.0123456789abcdef.tmp" has 26 characters: the last 21 are the tail and "a.enc"
// remains.
bool is_leftover_resource_temp(std::string_view name, std::string_view extension) {
  const std::size_t tail = 1 + kHexDigits + kTmp.size();
  // Has to come before the cuts below, whose size subtraction would wrap around on a name shorter
  // than the tail.
  if (name.size() <= tail + extension.size() || !name.ends_with(kTmp)) return false;
  const std::string_view file = name.substr(0, name.size() - tail);
  const std::string_view dot_hex = name.substr(file.size(), 1 + kHexDigits);
  if (dot_hex.front() != '.' || !records::is_lower_hex(dot_hex.substr(1))) return false;
  return file.ends_with(extension) && file.size() > extension.size() && !file.starts_with('.');
}

std::size_t remove_leftover_resource_temps(const std::string& note_folder, std::string_view extension) {
  std::size_t removed = remove_in(note_folder, extension);
  if (auto names = os::list_dir(note_folder); names.ok()) {
    for (const std::string& name : *names) {
      if (!is_resource_shard_dir_name(name)) continue;
      const std::string dir = os::join(note_folder, name);
      auto st = os::stat_entry(dir, os::FollowLinks::kNo);
      if (st.ok() && st->is_dir) removed += remove_in(dir, extension);
    }
  }
  if (removed > 0) fmt::print(stderr, "[WinFspDrive] mount: 書きかけの一時ファイルを削除 {} 件\n", removed);
  return removed;
}

}  // namespace quillmar::drive
