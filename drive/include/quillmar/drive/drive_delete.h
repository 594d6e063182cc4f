#pragma once
// Deleting files and folders on the drive. Only the namespace changes: the encrypted file
// of a deleted resource stays on disk and its path goes to the notebook in the change
// record. Plain operations on DriveFileSystem, usable without any mount.
// Thread safety: the handle's mutex first; `files` and `folders` one at a time inside it.
#include <optional>
#include <string>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

// Whether the handle's file or folder may be deleted: a folder holding a file or a folder
// is kNotEmpty. None when it may (or when `del` withdraws a deletion).
std::optional<DriveStatus> drive_set_delete(DriveFileSystem& fs, FileContext& ctx, bool del);

// Carries out a granted deletion and ends the handle's changes (`cleaned_up`): a stored
// file leaves `files` (FileDeleted), a folder leaves `folders` (FolderDeleted), a new file
// that was never stored goes without a record; the handle's own copy is dropped.
// `display_path` is the name the deletion came under, when known.
void drive_cleanup_delete(DriveFileSystem& fs, FileContext& ctx, const std::optional<std::string>& display_path);

// unlink / rmdir of `path` (a display path): the check, then the deletion at once.
// kNotFound when no file (`directory` false) or folder is there.
std::optional<DriveStatus> drive_remove(DriveFileSystem& fs, const std::string& path, bool directory);

}  // namespace quillmar::drive
