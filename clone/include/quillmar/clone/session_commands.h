#pragma once
// The clone session commands (begin, apply, commit, abort) and the private read of one
// `meta` value. Registry work and key look-ups run in the command task, database and file
// work on the blocking pool.
// Thread safety: fill the table before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::clone {

void register_clone_session_commands(shell::CommandTable& table);

}  // namespace quillmar::clone
