#pragma once
// The commands of preservation sessions: begin and end, and the hold protocol
// (register, acknowledge, status), the staging attachment and key presence, the beat,
// phase, health check and heartbeat retirement, and the staging folder commands. The
// calling window's label always comes from the channel the call arrived on.
// Thread safety: fill the table before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::preserve {

void register_preserve_commands(shell::CommandTable& table);

}  // namespace quillmar::preserve
