#pragma once
// Keeping the plain contents of a file that could not be stored: a copy in the rescue
// folder, else the spool's own plain file, and one "resource-encrypt-error" event to
// every window whose file name and copy path are sealed with the notebook key.
// Thread safety: runs on the storing thread with the handle's mutex held; each copy is
// created exclusively, so rescues running at once never share a file.
#include <optional>
#include <string>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

// Keeps `buffer`'s contents as well as it can and emits the event; never fails. True when
// a plain copy was kept (kind "rescued" or "temp").
bool rescue_unencrypted_file(DriveFileSystem& fs, const std::string& display_name, WriteBuffer& buffer);

// The name of the n-th try (n from 1) for `display_name`, without the stamp: a name that
// Windows programs can open too (reserved characters and device names defused, a stem of
// at most 120 characters), "_n" put before the extension from the second try on.
std::string rescue_file_name(const std::string& display_name, int n);

// The UTC stamp of a rescue copy ("20240131-235959") for nanoseconds since 1970.
std::string rescue_stamp(std::int64_t wall_nanos);

// The event's JSON text: {"kind","notebookRoot","sealed"}, the seal holding
// {"fileName","path"} (null when sealing fails).
std::string resource_encrypt_error_payload(const std::string& kind, const std::string& display_name,
                                           const std::optional<std::string>& path, const std::string& notebook_root,
                                           const crypto::SecretBytes* key);

}  // namespace quillmar::drive
