#pragma once
// The notebook-folder commands: register_notebook_root and unregister_notebook_root, both
// synchronous.
// Thread safety: registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::folders {

void register_folder_commands(shell::CommandTable& table);

}  // namespace quillmar::folders
