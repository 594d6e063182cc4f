#pragma once
// Opening files, folders and links with the desktop's default program: xdg-open started
// with posix_spawnp and one argument (never through a shell). Thread-safe.

#include <chrono>
#include <string>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::os {

// How long open_with_default waits for xdg-open's answer. xdg-open hands the target over
// and ends at once; one still running after this is taken to have opened it.
inline constexpr std::chrono::milliseconds kOpenAnswerWait{5000};

// Starts `xdg-open target` and waits (on a thread of its own, at most `answer_wait`) for its
// exit status: Ok when it opened the target or still runs at the deadline; else
// "xdg-open failed (exit code <n>): <why>" (3: no program for the type, 4: the action
// failed), or the error of its start. A wait of zero does not wait.
Status open_with_default_for(const std::string& target, std::chrono::milliseconds answer_wait);
// The same with the wait of kOpenAnswerWait.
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
