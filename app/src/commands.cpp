#include "quillmar/app/app.h"
#include "quillmar/indexfiles/commands.h"
#include "quillmar/notes/commands.h"
#include "quillmar/notes/write_commands.h"

namespace quillmar::app {

// Each subsystem registers its own commands from its own folder; a command joins the
// table only once its handler is built.
void register_commands(shell::CommandTable& table) {
  indexfiles::register_indexfiles_commands(table);
  notes::register_note_query_commands(table);
  notes::register_note_write_commands(table);
}

}  // namespace quillmar::app
