#pragma once
// Opening files, folders and links with the desktop's default program: xdg-open started
// with posix_spawnp and one argument (never through a shell). Thread-safe.

#include <string>

#include "quillmar/records/status.h"

namespace quillmar::os {

// Starts `xdg-open target` without waiting for it. Error when it cannot be started.
Status open_with_default(const std::string& target);

// Shows `path` selected in the file manager (freedesktop FileManager1 over D-Bus through
// dbus-send), else opens its folder.
Status reveal_in_file_manager(const std::string& path);

}  // namespace quillmar::os
