#pragma once
// Renaming and moving files and folders inside the drive. Only the namespace changes:
// encrypted files stay where they are, and what the change means for the notebook is
// queued as change records (pushed while both namespace locks are held) and change
// notifications (queued after they are released). Plain operations on DriveFileSystem.
// Thread safety: `files` then `folders`, both write-locked for the whole check and change;
// the renaming handle's mutex is taken last, alone.
#include <optional>
#include <string>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

// Renames `from` to `to` (display paths). None on success; kNotFound for a missing source,
// kCollision when the target exists and `replace` is false. A replaced file is reported
// deleted (its encrypted file stays). A target of the other kind is refused as POSIX does:
// a folder onto a file kNotADirectory, a file onto a folder kIsADirectory, a folder onto a
// non-empty folder kNotEmpty, a folder into itself kInvalid. `ctx`, when given, is the
// renaming handle, whose key follows the rename.
std::optional<DriveStatus> drive_rename(DriveFileSystem& fs, FileContext* ctx, const std::string& from,
                                        const std::string& to, bool replace);

}  // namespace quillmar::drive
