/*
 * Offers the check for an absent resource body as a synchronous shell command, which replies with
 * the resulting state as a JSON string.
 */
#include "quillmar/resources/vault_commands.h"

#include "quillmar/records/json.h"
#include "quillmar/resources/resource_lookup.h"

namespace quillmar::resources {

namespace {

shell::Reply verify_body_absent(shell::Invocation& inv) {
  // An argument that cannot be read ends the command before the check runs.
  QM_ASSIGN_OR_RETURN(std::string data_dir, inv.path_arg("dataDirPath"));
  QM_ASSIGN_OR_RETURN(std::string file_name, inv.path_arg("fileName"));
  return json::dump(std::string(body_state_text(verify_resource_body_absent(data_dir, file_name))));
}

}  // namespace

void register_vault_commands(shell::CommandTable& table) {
  table.add_sync("verify_resource_body_absent", verify_body_absent);
}

}  // namespace quillmar::resources
