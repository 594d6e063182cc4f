#pragma once
// The end of a handle (Cleanup): a granted deletion is carried out, and contents the
// handle changed or created are encrypted into the note folder, as a new resource in the
// current res_NNNN shard folder or over the resource's own encrypted file; the namespace,
// the kernel and the notebook are then told. Contents that cannot be stored are rescued.
// Plain operations on DriveFileSystem, usable without any mount.
// Thread safety: the handle's mutex is held throughout; namespace locks and the shard
// counters are taken one at a time and never during the encryption or the rescue.
#include <optional>
#include <string>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

// Runs once per handle; afterwards the handle refuses writes and size changes.
// `display_path` is the name the handle's file has now, when known.
void drive_cleanup(DriveFileSystem& fs, FileContext& ctx, const std::optional<std::string>& display_path, bool del);

// Stores the contents the handle changed since they were last stored, as its cleanup does,
// so that they outlast a crash of the program right after a close: the handle stays open
// and changes the stored resource from now on. Contents that were only emptied or made
// (nothing written, no size set) and a store that fails here are left to the cleanup
// (which rescues what it cannot store). Whether the contents are stored.
bool drive_flush(DriveFileSystem& fs, FileContext& ctx);

// Whether the handle holds contents that its cleanup would store.
bool handle_has_changes(FileContext& ctx);

// The MIME type of a name by its extension, else "application/octet-stream".
std::string resource_mime_type(const std::string& display_name);

// Whether new resources may be written into `note_folder`: it exists and lies inside
// `notebook_root`, which is marked as a notebook.
bool note_folder_accepts_new_resources(const std::string& notebook_root, const std::string& note_folder);

}  // namespace quillmar::drive
