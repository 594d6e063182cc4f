/*
 * Judges by name which files in ._data are resources or thumbnails, and moves them between two
 * layouts: spread over shard folders, or flat in ._data itself. A thumbnail shares its resource's
 * id, which is what keeps the two together when a folder is chosen. Both moves work alike: they
 * return at once if ._data is missing or their own marker exists, finish listing before the first
 * rename, and write the marker last. Sharding passes over a file it cannot place, while flattening
 * skips taken names but stops at any other rename error.
 */
#include "quillmar/batch/resource_layout.h"

#include <fmt/core.h>

#include <cerrno>

#include "layout_support.h"
#include "quillmar/folders/shard_dir_name.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::batch {
namespace {

constexpr std::string_view kShardMarker = ".shard_v1";
constexpr std::string_view kFlatMarker = ".flat_v1";

// The name before its last "."; empty when that "." is the first character.
std::string_view base_of(std::string_view name) {
  // Only the last dot counts: "ab.cd.enc" gives "ab.cd", and a name without a dot is returned
  // whole.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  return name.substr(0, dot);
}

bool is_stem_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Joins the two texts and tests nothing: "_th" and ".enc" give "_th.enc".
std::string ends_with_ext(std::string_view suffix, std::string_view ext) {
  return std::string(suffix) + std::string(ext);
}

// Every regular file with `ext` below `dir`, depth first in listing order; hidden files
// and names that are not valid text are left out.
void collect_files_with_ext(const std::string& dir, std::string_view ext, std::vector<std::string>& out) {
  // Hidden folders are entered; only hidden files are passed over. Files lying directly in the
  // starting folder are collected as well.
  for_each_entry(dir, [&](const os::DirListing::Entry& e) {
    if (e.is_dir) {
      collect_files_with_ext(os::join(dir, e.name), ext, out);
    } else if (e.is_regular && e.name.ends_with(ext) && !e.name.starts_with('.')) {
      out.push_back(os::join(dir, e.name));
    }
  });
}

// Manifests are hidden, so the file collection leaves them behind, and one left in a subfolder
// would keep that folder from being removed. The manifest directly in the root stays.
void remove_nested_manifests(const std::string& dir, const std::string& root) {
  for_each_entry(
      dir,
      [&](const os::DirListing::Entry& e) {
        if (e.is_dir) {
          remove_nested_manifests(os::join(dir, e.name), root);
        } else if (e.is_regular && dir != root && e.name == ".manifest") {
          (void)os::unlink_errno(os::join(dir, e.name));
        }
      },
      nullptr, true);
}

// Works from the bottom up, since a parent can only become empty after its children are gone. The
// children are listed before any is removed, and a folder that still has content survives because
// rmdir refuses it.
void remove_empty_subdirs(const std::string& dir, const std::string& root) {
  std::vector<std::string> children;
  for_each_entry(
      dir,
      [&](const os::DirListing::Entry& e) {
        if (e.is_dir) children.push_back(os::join(dir, e.name));
      },
      nullptr, true);
  for (const auto& child : children) remove_empty_subdirs(child, root);
  if (dir != root) (void)os::rmdir_errno(dir);
}

}  // namespace

// "abc123.enc" and "abc123_th.enc" both give "abc123". The "_kth" ending is kept as part of the
// id, and a name whose last dot comes first, such as ".enc", gives an empty id.
std::string resource_id_from_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == 0) return {};
  std::string_view base = base_of(name);
  if (base.size() >= 3 && base.ends_with("_th")) base.remove_suffix(3);
  return std::string(base);
}

bool is_thumbnail_name(std::string_view name) {
  const std::string_view base = base_of(name);
  return base.size() >= 3 && base.ends_with("_th");
}

// Two names of the same kind compare as equal, so only a stable sort preserves their order.
bool compare_resource_names(std::string_view a, std::string_view b) {
  return static_cast<int>(is_thumbnail_name(a)) < static_cast<int>(is_thumbnail_name(b));
}

bool compare_paths_deepest_first(std::string_view a, std::string_view b) {
  return os::split_components(a).size() > os::split_components(b).size();
}

bool is_movable_resource_name(std::string_view name, std::string_view ext) {
  if (name.empty() || name.ends_with(".tmp")) return false;
  // These endings need their own test because they are made of permitted stem characters:
  // "abc_th.enc" has the six-character stem "abc_th" and would otherwise pass as a resource.
  if (name.ends_with(ends_with_ext("_th", ext)) || name.ends_with(ends_with_ext("_kth", ext))) return false;
  // With ".db" as the extension, "Thumbs.db" would pass the stem rule, "Thumbs" being six letters.
  for (std::string_view system : {"thumbs.db", ".ds_store", "desktop.ini"})
    if (records::ascii_equal_ignoring_case(name, system)) return false;
  // With an empty extension the whole name is the stem, so any dot in it is refused.
  std::string_view stem = name;
  if (!ext.empty()) {
    if (!name.ends_with(ext)) return false;
    stem.remove_suffix(ext.size());
  }
  if (stem.size() < 6 || stem.size() > 12) return false;
  for (char c : stem)
    if (!is_stem_char(c)) return false;
  return true;
}

// A thumbnail is judged by the resource it belongs to: "abc123_th.enc" is cut to "abc123", given
// ".enc" again and tested as "abc123.enc". The length limit of 6 to 12 thus applies without the
// "_th".
bool is_movable_resource_or_thumbnail(std::string_view name, std::string_view ext) {
  if (is_movable_resource_name(name, ext)) return true;
  const std::string thumb_end = ends_with_ext("_th", ext);
  if (!name.ends_with(thumb_end)) return false;
  std::string body(name.substr(0, name.size() - thumb_end.size()));
  body += ext;
  return is_movable_resource_name(body, ext);
}

bool is_shard_candidate_name(std::string_view name, std::string_view ext) {
  if (name.starts_with('.')) return false;
  // "resources" has nine permitted characters and would pass as a resource stem, so it has to be
  // excluded by name.
  if (name == ends_with_ext("note", ext) || name == ends_with_ext("resources", ext)) return false;
  if (name.ends_with(".bak")) return false;
  return is_movable_resource_or_thumbnail(name, ext);
}

Status shard_encrypted_resources(const std::string& note_folder, std::string_view ext) {
  const std::string data = os::join(note_folder, "._data");
  if (!os::stat_path(data).ok()) return Status::Ok();
  if (os::exists(os::join(data, kShardMarker))) return Status::Ok();
  std::vector<std::string> names;
  int err = 0;
  if (!for_each_entry(
          data,
          [&](const os::DirListing::Entry& e) {
            if (e.is_regular && is_shard_candidate_name(e.name, ext)) names.push_back(e.name);
          },
          &err))
    return Status::Error("._data 読み取り失敗: " + os::error_text(err));
  for (const auto& name : names) {
    const std::string source = os::join(data, name);
    // The folder name comes from the id, not the file name, so a resource and its thumbnail land
    // in the same folder.
    const std::string folder = os::join(data, folders::resource_shard_dir_name(resource_id_from_file_name(name)));
    if (int err = os::create_dirs_errno(folder); err != 0) {
      fmt::print(stderr, "[shard] create_dir_all失敗 {}: {} — スキップ\n", shown(folder), os::error_text(err));
      continue;
    }
    (void)move_or_skip("shard", source, os::join(folder, name));
  }
  return write_marker(os::join(data, kShardMarker), "shard_v1\n");
}

Status flatten_encrypted_resources(const std::string& note_folder, std::string_view ext) {
  const std::string data = os::join(note_folder, "._data");
  if (!os::stat_path(data).ok()) return Status::Ok();
  if (os::exists(os::join(data, kFlatMarker))) return Status::Ok();
  std::vector<std::string> paths;
  collect_files_with_ext(data, ext, paths);
  for (const auto& path : paths) {
    const std::string target = os::join(data, os::file_name(path));
    if (target == path) continue;  // already directly in ._data
    // If two subfolders hold the same name, the one listed first takes the place in ._data. The
    // other stays where it is, and its folder is kept because it is not empty.
    if (os::exists(target)) {
      fmt::print(stderr, "[flatten] skip collision: {}\n", shown(target));
      continue;
    }
    if (int err = move_no_replace(path, target); err == EEXIST) {
      fmt::print(stderr, "[flatten] skip collision: {}\n", shown(target));
    } else if (err != 0) {
      // Returning here leaves the marker unwritten, so the next call tries again; files already
      // moved then match their own target and are passed over.
      return Status::Error(fmt::format("rename失敗 {} -> {}: {}", shown(path), shown(target), os::error_text(err)));
    }
  }
  // Manifests must go first, or the folders holding them would not be empty for the next step.
  remove_nested_manifests(data, data);
  remove_empty_subdirs(data, data);
  return write_marker(os::join(data, kFlatMarker), "flat_v1\n");
}

}  // namespace quillmar::batch
