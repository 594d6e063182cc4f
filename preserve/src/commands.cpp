#include "quillmar/preserve/commands.h"

#include <set>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/hold_registry.h"
#include "quillmar/preserve/session_begin.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::preserve {
namespace {

using shell::Invocation;
using shell::Reply;

Reply session_begin(Invocation& inv) {
  QM_ARG(records::NotebookRef, source, inv, "source");
  QM_ARG(std::string, dest_notebook_id, inv, "destNotebookId");
  QM_ARG(bool, dest_encrypted, inv, "destEncrypted");
  // The folder inside the reference names files as a path argument does.
  if (source.notebook_path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("invalid args `source` for command `" + inv.command() + "`: " + shell::kNulInPath);
  }
  QM_ASSIGN_OR_RETURN(
      records::PreserveSessionBeginResult begun,
      preserve_session_begin_core(inv.app(), inv.state<db::NoteDbPool>(), inv.state<keys::NotebookKeyIndex>(), source,
                                  dest_notebook_id, dest_encrypted, inv.window_label()));
  return shell::json_reply(begun);
}

Reply session_end(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  preserve_session_end_core(inv.app(), inv.state<db::NoteDbPool>(), session_id);
  return shell::null_reply();
}

Reply hold_register(Invocation& inv) {
  preserve_hold_register(inv.window_label());
  return shell::null_reply();
}

Reply hold_ack(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  record_hold_ack(inv.window_label(), session_id);
  return shell::null_reply();
}

Reply hold_status(Invocation& inv) {
  QM_OPT_ARG(std::string, session_id, inv, "sessionId");
  // The open windows are read before the session registry is locked.
  const auto labels = inv.app().host().window_labels();
  const std::set<std::string> open(labels.begin(), labels.end());
  return shell::json_reply(collect_hold_status(session_id, open));
}

}  // namespace

void register_preserve_commands(shell::CommandTable& table) {
  table.add_async("preserve_session_begin", session_begin);
  table.add_async("preserve_session_end", session_end);
  table.add_async("preserve_hold_register", hold_register);
  table.add_async("preserve_hold_ack", hold_ack);
  table.add_async("preserve_hold_status", hold_status);
}

}  // namespace quillmar::preserve
