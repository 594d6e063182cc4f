#include "quillmar/app/app.h"
#include "quillmar/indexfiles/commands.h"
#include "quillmar/links/commands.h"

namespace quillmar::app {

// Each subsystem registers its own commands from its own folder; a command joins the
// table only once its handler is built.
void register_commands(shell::CommandTable& table) {
  indexfiles::register_indexfiles_commands(table);
  links::register_links_commands(table);
}

}  // namespace quillmar::app
