#pragma once
// Private folders: folders of the effective user that nobody else may enter, for files
// that must not be readable by other users while they exist (the spool). A folder counts
// as private only when it is opened without following a symbolic link, is a folder, is
// owned by the effective user and grants no group or other permission. Thread-safe.

#include <cstdint>
#include <string>

#include "quillmar/records/status.h"

namespace quillmar::os {

// The effective user id of this process.
std::uint32_t effective_user_id();
// The effective group id of this process.
std::uint32_t effective_group_id();

// Creates `path` with any missing parents (mode 0700) and narrows an existing folder of
// the effective user to 0700; a link is never followed and a folder of another user is
// left as it is. The error of the folder creation, or "<error text>" when `path` could not
// be opened as a folder; is_private_dir tells whether the result can be trusted.
Status create_private_dir(const std::string& path);

// True when `path` is a private folder as above.
bool is_private_dir(const std::string& path);

}  // namespace quillmar::os
