#pragma once
// The commands of resource bodies: `verify_resource_body_absent` (synchronous).
#include "quillmar/shell/command.h"

namespace quillmar::resources {

void register_vault_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
