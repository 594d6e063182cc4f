#pragma once
// The notes_db_ lifecycle commands: open, exists, close, close-and-rename, checkpoint and
// snapshot creation. Every handler is asynchronous and does its file work on the blocking
// pool. Thread safety: registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::lifecycle {

void register_lifecycle_commands(shell::CommandTable& table);

}  // namespace quillmar::lifecycle
