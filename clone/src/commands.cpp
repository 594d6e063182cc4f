/*
 * Answers the commands that inspect a notebook database, and has the clone session commands
 * registered along with them. Each handler turns its arguments into a notebook reference and a
 * database path, passes both to a blocking reader, and replies with the result as JSON. Both path
 * checks run before a path is built, so a rejected argument never reaches a reader.
 */
#include "quillmar/clone/commands.h"

#include <optional>
#include <string>

#include "quillmar/clone/inspection_open.h"
#include "quillmar/clone/session_commands.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::clone {
namespace {

using shell::Invocation;
using shell::Reply;

// A `dbFile` may only name a file inside the notebook folder: a page must not reach
// another database on the machine under this notebook's key.
constexpr const char* kDbFileOutside = "must be a relative path inside the notebook folder";

struct Target {
  records::NotebookRef ref;
  std::string db_path;
};

// Without `dbFile` the path is that of notes.db in the notebook folder.
Result<Target> read_target(Invocation& inv) {
  QM_ARG(records::NotebookRef, ref, inv, "target");
  QM_TRY(inv.check_path("target", ref.notebook_path));
  QM_OPT_ARG(std::string, db_file, inv, "dbFile");
  if (db_file && !is_db_file_inside(*db_file)) {
    return Status::InvalidArgument("invalid args `dbFile` for command `" + inv.command() + "`: " + kDbFileOutside);
  }
  std::string path = inspection_db_path(ref, db_file);
  // The path was joined from `ref` one step earlier, so `ref` can be moved from here but not
  // before.
  return Target{std::move(ref), std::move(path)};
}

Reply schema_info(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(Target t, read_target(inv));
  QM_ASSIGN_OR_RETURN(
      records::SchemaInfo info,
      read_schema_info_blocking(inv.app().runtime(), inv.state<keys::NotebookKeyIndex>(), t.ref, t.db_path));
  return shell::json_reply(info);
}

Reply inspect(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(Target t, read_target(inv));
  QM_ASSIGN_OR_RETURN(
      records::DbInspectReport report,
      run_preservation_probe_blocking(inv.app().runtime(), inv.state<keys::NotebookKeyIndex>(), t.ref, t.db_path));
  return shell::json_reply(report);
}

}  // namespace

void register_clone_commands(shell::CommandTable& table) {
  table.add_async("notes_db_schema_info", schema_info);
  table.add_async("notes_db_inspect", inspect);
  // Both names share one handler and give the same report.
  table.add_async("notes_db_preservation_probe", inspect);
  register_clone_session_commands(table);
}

}  // namespace quillmar::clone
