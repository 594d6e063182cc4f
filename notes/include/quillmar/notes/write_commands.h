#pragma once
// Registers the note write commands (writes of a notebook's `notes` table and of a deleted
// note's outgoing links), all through the notebook's writer connection.
#include "quillmar/shell/command.h"

namespace quillmar::notes {
void register_note_write_commands(shell::CommandTable& table);
}  // namespace quillmar::notes
