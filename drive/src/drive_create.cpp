/*
 * Creates folders and files on the drive and empties a handle that is being overwritten. A new
 * folder enters the folder map at once and is announced by an event and a change notification,
 * while a new file gets only a handle with an empty buffer and is not added to the file map here.
 * Both add missing parent folders, except those whose key belongs to a stored file. The map locks
 * are taken one at a time in short scopes, because helpers called in between take them again.
 */
#include "quillmar/drive/drive_create.h"

#include <algorithm>
#include <array>

#include "quillmar/drive/path_segments.h"
#include "quillmar/folders/text_case.h"
#include "quillmar/platform/faults.h"

namespace quillmar::drive {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The key is already lower-cased, so lower-case names are enough and "Thumbs.db" is refused as
// well. Only the last segment is compared.
bool is_refused_file_name(std::string_view key) {
  constexpr std::array<std::string_view, 3> kRefused = {"thumbs.db", ".ds_store", "desktop.ini"};
  const std::string_view last = key.substr(key.find_last_of('\\') + 1);
  return std::find(kRefused.begin(), kRefused.end(), last) != kRefused.end();
}

// The pairs whose key is not a stored file's: a file never turns into a folder.
std::optional<Pairs> skip_file_named_ancestors(DriveFileSystem& fs, Pairs pairs) {
  if (pairs.empty()) return pairs;
  auto files = fs.files.read();
  if (!files.ok()) return std::nullopt;
  std::erase_if(pairs, [&](const auto& p) { return (**files).contains(p.first); });
  return pairs;
}

bool add_missing_folders(DriveFileSystem& fs, const Pairs& pairs) {
  auto folders = fs.folders.write();
  if (!folders.ok()) return false;
  // try_emplace leaves a folder that is already there with its own shown name, also when another
  // thread added it after the caller looked.
  for (const auto& [key, name] : pairs) (**folders).try_emplace(key, name);
  return true;
}

// Creating a folder that exists succeeds: its shown name is set from the path again, but no event
// or notification follows.
std::variant<DriveCreated, DriveStatus> create_folder(DriveFileSystem& fs, const std::string& path,
                                                      const std::string& key) {
  bool existed = false;
  {
    auto folders = fs.folders.read();
    if (!folders.ok()) return DriveStatus::kUnsuccessful;
    existed = (**folders).contains(key);
  }
  // Worked out before the folder map is locked for writing, so the file map's lock is not taken
  // inside it.
  auto ancestors = skip_file_named_ancestors(fs, ancestor_folder_pairs(notify_parent(key), path));
  if (!ancestors) return DriveStatus::kUnsuccessful;
  {
    auto folders = fs.folders.write();
    if (!folders.ok()) return DriveStatus::kUnsuccessful;
    (**folders)[key] = own_name(path);
    for (const auto& [k, name] : *ancestors) (**folders).try_emplace(k, name);
  }
  if (!existed) {
    // The write lock must be released by now, since folder_created_record takes the read lock on
    // the same map.
    records::FolderCreated created = folder_created_record(fs, key, own_name(path));
    fs.push_rename_event({0, std::move(created)});
    queue_change_notify(fs.change_notifications, {path, kNotifyDirName, kActionAdded});
  }
  auto files = fs.files.read();
  if (!files.ok()) return DriveStatus::kUnsuccessful;
  const std::uint64_t t = folder_time(key, **files);
  HandleState h;
  h.path_key = key;
  h.is_dir = true;
  return DriveCreated{std::make_unique<FileContext>(std::move(h)), {true, 0, kFolderCreationTime, t}};
}

std::variant<DriveCreated, DriveStatus> create_file(DriveFileSystem& fs, const std::string& path,
                                                    const std::string& key) {
  if (is_refused_file_name(key)) return DriveStatus::kAccessDenied;
  const std::string parent = notify_parent(key);
  // The root needs no entry of its own, so files placed directly in it skip the ancestor check.
  if (parent != "\\") {
    Pairs ancestors = ancestor_folder_pairs(parent, path);
    // Looks under the read lock first, so the write lock is taken only when a parent is really
    // missing.
    bool all_there = true;
    if (!ancestors.empty()) {
      auto folders = fs.folders.read();
      if (!folders.ok()) return DriveStatus::kUnsuccessful;
      all_there =
          std::all_of(ancestors.begin(), ancestors.end(), [&](const auto& p) { return (**folders).contains(p.first); });
    }
    if (!all_there) {
      auto missing = skip_file_named_ancestors(fs, std::move(ancestors));
      if (!missing || !add_missing_folders(fs, *missing)) return DriveStatus::kUnsuccessful;
    }
  }
  (void)os::fault_point("drive.create.file");
  {
    auto files = fs.files.read();
    if (!files.ok()) return DriveStatus::kUnsuccessful;
    // Ancestors added above stay in the map even when the file itself is refused here.
    if ((**files).contains(key)) return DriveStatus::kCollision;
  }
  const std::uint64_t created = filetime_now();
  const DriveFileInfo info{false, 0, created, filetime_now()};
  HandleState h;
  h.path_key = key;
  h.write_buffer = MemoryBuffer{};
  // The key has lost the letter case, so the name as typed is kept here from the path.
  h.created_name = own_name(path);
  h.is_new = true;
  auto ctx = std::make_unique<FileContext>(std::move(h));
  // The guard lives inside the context, so the context has to exist before the write can be
  // registered.
  ctx->guard.emplace(fs);
  ctx->guard->register_write(path);
  return DriveCreated{std::move(ctx), info};
}

}  // namespace

// Gathers shown names for the folder and each of its ancestors, keyed by slash path: "\a\b" gives
// entries for "/a" and "/a/b". A name that is not in the map, or a map that cannot be locked,
// falls back to the key's segment.
records::FolderCreated folder_created_record(DriveFileSystem& fs, const std::string& key,
                                             std::optional<std::string> display_name) {
  records::FolderCreated created{folder_path_of(key), parent_folder_path(key), {}, {}};
  auto folders = fs.folders.read();
  auto name_of = [&](const std::string& k) -> std::optional<std::string> {
    if (!folders.ok()) return std::nullopt;
    auto it = (**folders).find(k);
    return it == (**folders).end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::string prefix;
  for (std::string_view segment : collect_nonempty_path_segments(key, '\\')) {
    prefix += '\\';
    prefix += segment;
    created.ancestor_display_names[folder_path_of(prefix)] = name_of(prefix).value_or(std::string(segment));
  }
  // The caller's name wins, then the map's, then the last segment of the key.
  created.display_name = display_name ? *display_name : name_of(key).value_or(own_name(key));
  return created;
}

std::string folder_path_of(std::string_view key) {
  std::string out(key.empty() ? std::string_view("\\") : key);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string parent_folder_path(std::string_view key) { return folder_path_of(notify_parent(key)); }

// Trailing backslashes are dropped first, so "\Docs\A\" gives "A"; a path of backslashes alone
// gives an empty name.
std::string own_name(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path.substr(path.find_last_of('\\') + 1));
}

// Pairs each ancestor's key with the name shown in the path. Parent key "\a\b" and path
// "\A\B\c.txt" give ("\a", "A") and ("\a\b", "B").
Pairs ancestor_folder_pairs(const std::string& parent_key, const std::string& path) {
  if (parent_key.empty() || parent_key == "\\") return {};
  const auto lower = collect_nonempty_path_segments(parent_key, '\\');
  std::string_view display = path;
  while (!display.empty() && display.back() == '\\') display.remove_suffix(1);
  // Drops the last component, which names the new entry and not an ancestor.
  const std::size_t cut = display.find_last_of('\\');
  display = cut == std::string_view::npos ? std::string_view() : display.substr(0, cut);
  const auto shown = collect_nonempty_path_segments(display, '\\');
  Pairs out;
  std::string key;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    key += '\\';
    key += lower[i];
    // Matched by position; where the path has fewer segments than the key, the key's own segment
    // serves as the name.
    out.emplace_back(key, std::string(i < shown.size() ? shown[i] : lower[i]));
  }
  return out;
}

std::variant<DriveCreated, DriveStatus> drive_create(DriveFileSystem& fs, const std::string& path, bool directory) {
  // Checked on the raw path before any key is made, so dot segments never reach the maps.
  if (holds_dot_segment(path)) return DriveStatus::kInvalid;
  const std::string key = path_key_of(fs, path);
  if (!directory) return create_file(fs, path, key);
  auto made = create_folder(fs, path, key);
  // Runs after every folder attempt, including failed ones, as the maps may have changed before
  // the failure.
  sync_drive_journal(fs.shared);
  return made;
}

std::variant<DriveFileInfo, DriveStatus> drive_overwrite(DriveFileSystem&, FileContext& ctx) {
  auto guard = ctx.state.lock();
  if (!guard.ok()) return DriveStatus::kUnsuccessful;
  HandleState& h = **guard;
  // Having a buffer, even an empty one, keeps the next write from copying the old resource in. The
  // path and header are dropped below for the same reason, so the handle starts again from
  // nothing.
  h.write_buffer = MemoryBuffer{};
  h.kept = false;
  h.enc_path.reset();
  forget_resource_reads(h);
  h.parsed_header.reset();
  h.header_pending = false;
  const std::uint64_t created = filetime_now();
  return DriveFileInfo{false, 0, created, filetime_now()};
}

}  // namespace quillmar::drive
