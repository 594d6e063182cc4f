#pragma once
// Registers the note query commands (reads of a notebook's `notes` table).
#include "quillmar/shell/command.h"

namespace quillmar::notes {
void register_note_query_commands(shell::CommandTable& table);
}  // namespace quillmar::notes
