#pragma once
// Making folders and files on the drive, and emptying an open file. A new folder joins the
// namespace at once and is reported; a new file lives only in its handle until it is
// stored. Plain operations on DriveFileSystem, usable without any mount.
// Thread safety: `folders` and `files` are locked one at a time, never both.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

struct DriveCreated {
  std::unique_ptr<FileContext> ctx;
  DriveFileInfo info;
};

// `path` is a display path ("\Docs\New.txt"). A folder that exists already is taken again
// under the new spelling and nothing is reported; missing parents are added silently.
// Files may not be called "thumbs.db", ".ds_store" or "desktop.ini" in whatever letter
// case (kAccessDenied); a key that already names a stored file gives kCollision. What is
// created as a file opens as a write handle.
std::variant<DriveCreated, DriveStatus> drive_create(DriveFileSystem& fs, const std::string& path, bool directory);

// Empties the handle's contents and detaches it from its resource (an open with O_TRUNC);
// the stored contents change only when the handle is stored.
std::variant<DriveFileInfo, DriveStatus> drive_overwrite(DriveFileSystem& fs, FileContext& ctx);

// (key, display name) for every folder above the name `path` inside `parent_key`, shortest
// first; the display names come from `path` where it has them.
std::vector<std::pair<std::string, std::string>> ancestor_folder_pairs(const std::string& parent_key,
                                                                       const std::string& path);

// The FolderCreated record of the folder `key`: its own name (`display_name`, else the
// one `folders` holds, else the key's last segment) and the names of every prefix.
records::FolderCreated folder_created_record(DriveFileSystem& fs, const std::string& key,
                                             std::optional<std::string> display_name);

// A key's folder in the "/" form of the change records ("/" for the root).
std::string folder_path_of(std::string_view key);
std::string parent_folder_path(std::string_view key);
// The text after the last "\" of a name, trailing "\" left out.
std::string own_name(std::string_view path);

}  // namespace quillmar::drive
