#pragma once
// The commands that look into a notebook database without touching it: its schema
// (notes_db_schema_info) and its inspection report (notes_db_inspect and its twin
// notes_db_preservation_probe). Each opens a read-only, query-only connection of its own
// on the blocking pool, outside the notebook's pool entry and lock, and closes it.
// Thread safety: fill the table before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::clone {

void register_clone_commands(shell::CommandTable& table);

}  // namespace quillmar::clone
