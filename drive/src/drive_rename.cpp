/*
 * Renames and moves files and folders in the drive's maps. drive_rename turns both paths into
 * keys, locks files and then folders for writing, and hands over to the case-only, file or folder
 * branch. The branch edits the maps, pushes events for the interface and collects change
 * notifications in a batch; an empty result means success, a status means refusal. Refusals come
 * before either map is changed. The batch is queued and the journal synced only after success,
 * once both locks are released.
 */
#include "quillmar/drive/drive_rename.h"

#include <vector>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/drive/path_segments.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/utf8.h"

namespace quillmar::drive {
namespace {

using Batch = std::vector<ChangeNotification>;

template <class Map>
std::vector<std::string> keys_with_prefix(const Map& map, const std::string& prefix) {
  // The keys are copied out first because move_below extracts and inserts nodes, which must not
  // happen while the map is being iterated.
  std::vector<std::string> out;
  for (const auto& [key, value] : map) {
    if (key.starts_with(prefix)) out.push_back(key);
  }
  return out;
}

template <class Map>
void move_below(Map& map, const std::string& old_key, const std::string& new_key) {
  // The trailing backslash keeps siblings out: moving `\a` to `\b` turns `\a\x` into `\b\x` but
  // leaves `\ab` alone. It also leaves out the folder's own entry, which the caller moves.
  for (const std::string& k : keys_with_prefix(map, old_key + '\\')) {
    auto node = map.extract(k);
    node.key() = new_key + k.substr(old_key.size());
    map.insert_or_assign(node.key(), std::move(node.mapped()));
  }
}

void folder_renamed_notes(Batch& batch, const std::string& from, const std::string& to) {
  batch.push_back({from, kNotifyDirName, kActionRenamedOldName});
  batch.push_back({to, kNotifyDirName, kActionRenamedNewName});
  if (const std::string parent = notify_parent(to); parent != "\\") {
    batch.push_back({parent, kNotifyDirName, kActionModified});
  }
}

void push_file_deleted(DriveFileSystem& fs, const DriveEntry& e, const std::string& key) {
  fs.push_rename_event({0, records::FileDeleted{e.resource_id, records::to_valid_utf8(e.enc_path), recorded_old_name(e),
                                                parent_folder_path(key)}});
}

// An editor's save by rename (`sed -i`, and editors writing a new file beside the old one):
// a file just written on the drive, whose new-file record the interface has not taken yet,
// renamed over a resource. The resource keeps its id, type and name and takes the new file's
// contents, sealed again with its own type and name into its own encrypted file; the new
// file is withdrawn. Whether it was done; when not, the rename replaces as any other does.
bool save_by_rename(DriveFileSystem& fs, FileMap& files, const std::string& from, const std::string& to,
                    const std::string& old_key, const std::string& new_key, Batch& batch) {
  // Both keys must be in the map, and they must differ; the two references stay valid until the
  // source is erased at the end.
  DriveEntry& source = files.at(old_key);
  DriveEntry& target = files.at(new_key);
  if (!fs.shared.notebook_key || !new_file_queued(*fs.shared.queues, source.resource_id)) return false;
  const auto key = fs.shared.notebook_key->view();
  // Resealing comes before any change to the entries or the queue, so on failure the caller can
  // still go on with an ordinary replacement.
  auto resealed = crypto::reseal_chunk_file_at(source.enc_path, 4, key, target.enc_path, key,
                                               crypto::TypeAndName{target.mime_type, target.name});
  if (!resealed.ok() || !*resealed) return false;
  // The queue is asked again because the record may have been taken since the first check. Only a
  // successful withdrawal lets the source's encrypted file be deleted here.
  if (withdraw_new_file(*fs.shared.queues, source.resource_id)) {
    (void)os::remove_file(source.enc_path);
    note_journal_change(fs.shared);
  } else {
    // The interface took the new file meanwhile: it is told the file went.
    push_file_deleted(fs, source, old_key);
  }
  target.size = source.size;
  target.modified = source.modified;
  fs.push_rename_event({0, records::FileContentUpdated{target.resource_id, recorded_old_name(target),
                                                       parent_folder_path(new_key), target.size}});
  // Erased only now, since `source` refers to this entry and was read above.
  files.erase(old_key);
  // The target's entry stays in place, so watchers are told of a removal and a modification, not
  // of a rename.
  batch.push_back({from, kNotifyFileName, kActionRemoved});
  batch.push_back({to, kNotifySize | kNotifyLastWrite, kActionModified});
  return true;
}

std::optional<DriveStatus> rename_file(DriveFileSystem& fs, FileMap& files, const FolderMap& folders,
                                       const std::string& from, const std::string& to, const std::string& old_key,
                                       const std::string& new_key, bool replace, Batch& batch) {
  const bool onto_file = files.contains(new_key);
  const bool onto_folder = folders.contains(new_key);
  if ((onto_file || onto_folder) && !replace) return DriveStatus::kCollision;
  // Even with `replace`, a file does not take the place of a folder.
  if (onto_folder) return DriveStatus::kIsADirectory;
  if (onto_file) {
    // Tried while both entries are still in the map, as it looks them up by key.
    if (save_by_rename(fs, files, from, to, old_key, new_key, batch)) return std::nullopt;
    DriveEntry target = std::move(files.extract(new_key).mapped());
    push_file_deleted(fs, target, new_key);
    batch.push_back({to, kNotifyFileName, kActionRemoved});
  }
  DriveEntry e = std::move(files.extract(old_key).mapped());
  // The old name and folder are captured before the entry changes, since the events below report
  // them.
  const std::string previous = e.name;
  const std::optional<std::string> old_name = recorded_old_name(e);
  const std::string old_folder = parent_folder_path(old_key);
  e.name = own_name(to);
  // The notebook's name is kept only while the drive shows the entry under its old name.
  if (e.name != previous) e.orig_name.reset();
  // Parents are compared by key. `\a\x` to `\b\x` is recorded as a move, `\a\x` to `\a\y` as a
  // rename.
  const bool moved = notify_parent(old_key) != notify_parent(new_key);
  if (moved) {
    fs.push_rename_event({0, records::FileMoved{e.resource_id, parent_folder_path(new_key), old_name, old_folder}});
  } else if (e.name != previous) {
    fs.push_rename_event({0, records::FileRenamed{e.resource_id, e.name, old_name, old_folder}});
  }
  if (moved || e.name != previous) {
    batch.push_back({from, kNotifyFileName, kActionRenamedOldName});
    batch.push_back({to, kNotifyFileName, kActionRenamedNewName});
  }
  files.insert_or_assign(new_key, std::move(e));
  return std::nullopt;
}

// Scans both maps. The key itself does not count, and neither does a sibling such as `\ab` for
// `\a`.
bool has_entries_below(const FileMap& files, const FolderMap& folders, const std::string& key) {
  const std::string prefix = key + '\\';
  auto below = [&](const auto& item) { return item.first.starts_with(prefix); };
  return std::any_of(files.begin(), files.end(), below) || std::any_of(folders.begin(), folders.end(), below);
}

std::optional<DriveStatus> rename_folder(DriveFileSystem& fs, FileMap& files, FolderMap& folders,
                                         const std::string& from, const std::string& to, const std::string& old_key,
                                         const std::string& new_key, bool replace, Batch& batch) {
  const bool onto_folder = folders.contains(new_key);
  const bool onto_file = files.contains(new_key);
  if ((onto_file || onto_folder) && !replace) return DriveStatus::kCollision;
  // A folder cannot go inside itself: `\a` to `\a\b` is refused before any key is rewritten.
  if (new_key.starts_with(old_key + '\\')) return DriveStatus::kInvalid;
  if (onto_folder) {
    // Entries below a replaced folder would be left without it.
    if (has_entries_below(files, folders, new_key)) return DriveStatus::kNotEmpty;
    // Only an empty folder gets this far. Its deletion is recorded before the rename that reuses
    // its path.
    folders.erase(new_key);
    fs.push_rename_event({0, records::FolderDeleted{folder_path_of(new_key)}});
    batch.push_back({to, kNotifyDirName, kActionRemoved});
  } else if (onto_file) {
    return DriveStatus::kNotADirectory;
  }
  move_below(files, old_key, new_key);
  move_below(folders, old_key, new_key);
  const std::string name = own_name(to);
  // move_below skipped the folder's own entry, so it is rekeyed here with the name as spelled in
  // `to`.
  folders.erase(old_key);
  folders.insert_or_assign(new_key, name);
  // One event covers the whole subtree; the entries moved below the folder get none of their own.
  fs.push_rename_event({0, records::FolderRenamed{folder_path_of(old_key), folder_path_of(new_key), name}});
  folder_renamed_notes(batch, from, to);
  return std::nullopt;
}

// Only the letter case of the last name changes, or nothing at all.
std::optional<DriveStatus> rename_case_only(DriveFileSystem& fs, FileMap& files, FolderMap& folders,
                                            const std::string& from, const std::string& to, const std::string& key,
                                            Batch& batch) {
  const std::string name = own_name(to);
  if (auto it = files.find(key); it != files.end()) {
    DriveEntry& e = it->second;
    // An identical name succeeds without an event or a notification.
    if (e.name == name) return std::nullopt;
    const std::optional<std::string> old_name = recorded_old_name(e);
    e.name = name;
    e.orig_name.reset();
    fs.push_rename_event({0, records::FileRenamed{e.resource_id, name, old_name, parent_folder_path(key)}});
    batch.push_back({from, kNotifyFileName, kActionRenamedOldName});
    batch.push_back({to, kNotifyFileName, kActionRenamedNewName});
    return std::nullopt;
  }
  auto it = folders.find(key);
  // drive_rename enters this branch without checking that the key exists, so a path in neither map
  // is caught here.
  if (it == folders.end()) return DriveStatus::kNotFound;
  if (it->second == name) return std::nullopt;
  it->second = name;
  // Both paths come from the same key, so only `name` carries the new spelling.
  fs.push_rename_event({0, records::FolderRenamed{folder_path_of(key), folder_path_of(key), name}});
  folder_renamed_notes(batch, from, to);
  return std::nullopt;
}

}  // namespace

// Returns nothing on success. Only `to` is checked for dot segments; `from` has to match an
// existing key anyway. `ctx` may be null.
std::optional<DriveStatus> drive_rename(DriveFileSystem& fs, FileContext* ctx, const std::string& from,
                                        const std::string& to, bool replace) {
  if (holds_dot_segment(to)) return DriveStatus::kInvalid;
  const std::string old_key = path_key_of(fs, from);
  const std::string new_key = path_key_of(fs, to);
  Batch batch;
  std::optional<DriveStatus> result;
  {
    auto files = fs.files.write();
    if (!files.ok()) return DriveStatus::kUnsuccessful;
    auto folders = fs.folders.write();
    if (!folders.ok()) return DriveStatus::kUnsuccessful;
    if (old_key == new_key) {
      result = rename_case_only(fs, **files, **folders, from, to, old_key, batch);
    } else if ((**files).contains(old_key)) {
      result = rename_file(fs, **files, **folders, from, to, old_key, new_key, replace, batch);
    } else if ((**folders).contains(old_key)) {
      result = rename_folder(fs, **files, **folders, from, to, old_key, new_key, replace, batch);
    } else {
      result = DriveStatus::kNotFound;
    }
  }
  // A refused rename drops its batch and leaves the journal unsynced.
  if (result) return result;
  for (auto& item : batch) queue_change_notify(fs.change_notifications, std::move(item));
  sync_drive_journal(fs.shared);
  // The open handle follows the file: drive_flushed and drive_release read this key later and
  // would otherwise report the old path. After a case-only rename the key is already right.
  if (ctx != nullptr && old_key != new_key) {
    if (auto guard = ctx->state.lock(); guard.ok()) (**guard).path_key = new_key;
  }
  return std::nullopt;
}

}  // namespace quillmar::drive
