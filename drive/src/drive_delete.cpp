#include "quillmar/drive/drive_delete.h"

#include <algorithm>

#include "quillmar/drive/drive_create.h"
#include "quillmar/records/utf8.h"

namespace quillmar::drive {
namespace {

bool directly_inside(std::string_view key, std::string_view folder) {
  return key != "\\" && notify_parent(key) == folder;
}

void delete_stored_file(DriveFileSystem& fs, const HandleState& h, const std::optional<std::string>& display_path) {
  DriveEntry gone;
  {
    auto files = fs.files.read();
    if (!files.ok()) return;
    auto it = (**files).find(h.path_key);
    if (it == (**files).end()) return;
    gone = it->second;
  }
  {
    // Another handle may have put a new resource under the key meanwhile.
    auto files = fs.files.write();
    if (files.ok()) {
      auto it = (**files).find(h.path_key);
      if (it != (**files).end() && it->second.resource_id == gone.resource_id) (**files).erase(it);
    }
  }
  queue_change_notify(fs.change_notifications,
                      {key_display_path(fs, display_path, h.path_key, std::nullopt), kNotifyFileName, kActionRemoved});
  fs.push_rename_event({0, records::FileDeleted{gone.resource_id, records::to_valid_utf8(gone.enc_path),
                                                recorded_old_name(gone), parent_folder_path(h.path_key)}});
}

}  // namespace

std::optional<DriveStatus> drive_set_delete(DriveFileSystem& fs, FileContext& ctx, bool del) {
  if (!ctx.state.lock().ok()) return DriveStatus::kUnsuccessful;
  if (!del) return std::nullopt;
  std::string key;
  {
    auto guard = ctx.state.lock();
    if (!guard.ok()) return DriveStatus::kUnsuccessful;
    if (!(**guard).is_dir) return std::nullopt;
    key = (**guard).path_key;
  }
  {
    auto files = fs.files.read();
    if (!files.ok()) return DriveStatus::kUnsuccessful;
    if (std::any_of((**files).begin(), (**files).end(), [&](const auto& f) { return directly_inside(f.first, key); })) {
      return DriveStatus::kNotEmpty;
    }
  }
  auto folders = fs.folders.read();
  if (!folders.ok()) return DriveStatus::kUnsuccessful;
  if (std::any_of((**folders).begin(), (**folders).end(),
                  [&](const auto& f) { return directly_inside(f.first, key); })) {
    return DriveStatus::kNotEmpty;
  }
  return std::nullopt;
}

void drive_cleanup_delete(DriveFileSystem& fs, FileContext& ctx, const std::optional<std::string>& display_path) {
  // Deletion runs even on a handle whose lock once saw an exception.
  auto guard = ctx.state.lock_ignoring_poison();
  HandleState& h = *guard;
  h.cleaned_up = true;
  if (h.is_dir) {
    {
      auto folders = fs.folders.write();
      if (folders.ok()) (**folders).erase(h.path_key);
    }
    queue_change_notify(fs.change_notifications,
                        {key_display_path(fs, display_path, h.path_key, std::nullopt), kNotifyDirName, kActionRemoved});
    fs.push_rename_event({0, records::FolderDeleted{folder_path_of(h.path_key)}});
  } else if (h.is_new) {
    auto files = fs.files.write();
    if (files.ok()) (**files).erase(h.path_key);
  } else {
    delete_stored_file(fs, h, display_path);
  }
  h.write_buffer = std::monostate{};
}

std::optional<DriveStatus> drive_remove(DriveFileSystem& fs, const std::string& path, bool directory) {
  HandleState h;
  h.path_key = path_key_of(fs, path);
  h.is_dir = directory;
  if (directory) {
    auto folders = fs.folders.read();
    if (!folders.ok()) return DriveStatus::kUnsuccessful;
    if (!(**folders).contains(h.path_key)) return DriveStatus::kNotFound;
  } else {
    auto files = fs.files.read();
    if (!files.ok()) return DriveStatus::kUnsuccessful;
    if (!(**files).contains(h.path_key)) return DriveStatus::kNotFound;
  }
  FileContext ctx(std::move(h));
  if (auto refused = drive_set_delete(fs, ctx, true)) return refused;
  drive_cleanup_delete(fs, ctx, path);
  sync_drive_journal(fs.shared);
  return std::nullopt;
}

}  // namespace quillmar::drive
