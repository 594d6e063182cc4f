#pragma once
// The batch job commands. Thread safety: registration before the dispatcher starts.
#include "quillmar/shell/command.h"

namespace quillmar::batch {

void register_batch_commands(shell::CommandTable& table);
void register_migration_in_flight_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
