/*
 * Joins the folder commands to the command table. The two root registry commands are defined here
 * and the rest come from three other register functions, so one call adds the whole set. Both
 * handlers read their arguments, pass them with the shared NotebookRootIndex to the registry
 * routines, and answer null once those succeed.
 */
#include "quillmar/folders/commands.h"

#include "quillmar/folders/file_commands.h"
#include "quillmar/folders/folder_services.h"
#include "quillmar/folders/notebookinfo_create.h"
#include "quillmar/folders/root_registry.h"

namespace quillmar::folders {

namespace {

using shell::Invocation;
using shell::Reply;

Reply register_root_command(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, root_path, inv, "rootPath");
  QM_TRY(register_notebook_root(inv.state<NotebookRootIndex>(), notebook_id, root_path));
  return shell::null_reply();
}

Reply unregister_root_command(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_TRY(unregister_notebook_root(inv.state<NotebookRootIndex>(), notebook_id));
  return shell::null_reply();
}

}  // namespace

void register_folder_commands(shell::CommandTable& table) {
  table.add_sync("register_notebook_root", register_root_command);
  table.add_sync("unregister_notebook_root", unregister_root_command);
  register_file_commands(table);
  register_notebookinfo_commands(table);
  register_folder_service_commands(table);
}

}  // namespace quillmar::folders
