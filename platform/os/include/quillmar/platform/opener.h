#pragma once
// Opening files, folders and links with the desktop's default program: xdg-open started
// with posix_spawnp and one argument (never through a shell). Thread-safe.

#include <string>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::os {

// Starts `xdg-open target` without waiting for it. Error when it cannot be started.
Status open_with_default(const std::string& target);

// Shows `path` selected in the file manager (freedesktop FileManager1 over D-Bus through
// dbus-send), else opens its folder.
Status reveal_in_file_manager(const std::string& path);

// Starts argv[0] (found on PATH) in a session of its own, without waiting for it.
Status start_detached(const std::vector<std::string>& argv);

// Runs argv[0] (found on PATH) and answers its exit status (-1 when it did not exit).
Result<int> run_and_wait(const std::vector<std::string>& argv);

// Replaces this process with argv[0] (found on PATH); answers only on failure.
Status replace_process(const std::vector<std::string>& argv);

}  // namespace quillmar::os
