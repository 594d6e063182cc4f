/*
 * Copies a note.note found directly in a note folder into that note's ._data folder when none is
 * there yet. The walk goes from notebook to container to note, following links to folders. Only a
 * notebook that cannot be listed is an error; trouble further down skips that one item. Sources
 * stay in place, so a second run copies just what is still missing.
 */
#include "quillmar/folders/note_repair.h"

#include <algorithm>
#include <cctype>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"

namespace quillmar::folders {
namespace {

bool is_dir_followed(const std::string& path) {
  auto meta = os::stat_path(path);
  return meta.ok() && meta->is_dir;
}

// Copies `from` into `to` when nothing is there; false on any failure, `to` untouched.
bool copy_without_replacing(const std::string& from, const std::string& to) {
  auto source = os::File::open_following(from, os::File::Access::kRead);  // a link to a file counts as the file
  if (!source.ok()) return false;
  // Made beside the target, so the rename stays within one folder and the target appears complete
  // or not at all.
  const std::string tmp = to + "." + std::to_string(os::process_id()) + "-" +
                          std::to_string(std::max<std::int64_t>(0, os::clock().wall_nanos())) + ".tmp";
  if (!os::copy_file_to_new(*source, tmp).ok()) return false;
  if (os::rename_noreplace_errno(tmp, to) != 0) {
    (void)os::unlink_errno(tmp);
    return false;
  }
  (void)os::fsync_dir(os::parent_of(to));
  return true;
}

}  // namespace

bool is_container_name(std::string_view name) {
  // With this prefix digits must follow: "shard_12" passes, "shard_x" does not. Otherwise exactly
  // four characters are needed, as in "ab-9"; capitals are refused.
  if (name.starts_with("shard_")) {
    return records::all_ascii_digits(name.substr(6));
  }
  return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

Result<std::uint32_t> repair_plaintext_note_structure(const std::string& notebook) {
  auto entries = os::list_dir(notebook);
  if (!entries.ok()) return Status::Error(entries.status().message());
  std::uint32_t copied = 0;
  for (const auto& container_name : *entries) {
    if (!is_container_name(container_name)) continue;
    const std::string container = os::join(notebook, container_name);
    if (!is_dir_followed(container)) continue;
    auto notes = os::list_dir(container);
    if (!notes.ok()) continue;
    for (const auto& note_name : *notes) {
      const std::string note = os::join(container, note_name);
      if (!is_dir_followed(note)) continue;
      const std::string source = os::join(note, "note.note");
      const std::string data = os::join(note, "._data");
      const std::string target = os::join(data, "note.note");
      if (!os::stat_path(source).ok() || os::exists(target)) continue;
      if (os::create_dirs_errno(data) != 0) continue;
      // Counts finished copies only; a failed one is left out of the total and the walk goes on.
      if (copy_without_replacing(source, target)) ++copied;
    }
  }
  return copied;
}

}  // namespace quillmar::folders
