// The layout commands: each does its file work in its own task on a runtime worker,
// except the state question, which is answered at once.
#include "quillmar/batch/resource_layout.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"

namespace quillmar::batch {
namespace {

// Turns a Status into a command reply: a failure is passed on as it is, so its message reaches the
// caller, and success becomes the JSON text null, since these moves have no result to report.
shell::Reply null_or_error(const Status& st) {
  if (!st.ok()) return st;
  return std::string("null");
}

}  // namespace

void register_layout_commands(shell::CommandTable& table) {
  table.add_async("shard_encrypted_resources_for_note", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, note_folder, inv, "noteFolderPath");
    QM_PATH_ARG(std::string, ext, inv, "fileExt");
    return null_or_error(shard_encrypted_resources(note_folder, ext));
  });
  table.add_async("flatten_encrypted_resources_for_note", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, note_folder, inv, "noteFolderPath");
    QM_PATH_ARG(std::string, ext, inv, "fileExt");
    return null_or_error(flatten_encrypted_resources(note_folder, ext));
  });
  table.add_sync("res_shard_migration_needed", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, note_folder, inv, "noteFolderPath");
    // The state check takes the data folder while the command receives the note folder, so
    // "._data" is joined on here; the answer is a bare JSON boolean.
    return std::string(res_shard_state(os::join(note_folder, "._data")) ? "true" : "false");
  });
  table.add_async("migrate_resources_to_res_shard", [](shell::Invocation& inv) -> shell::Reply {
    QM_PATH_ARG(std::string, note_folder, inv, "noteFolderPath");
    QM_PATH_ARG(std::string, ext, inv, "fileExt");
    QM_ARG(std::uint32_t, cap, inv, "resShardCap");
    QM_PATH_ARG(std::string, root, inv, "notebookRoot");
    // A failed migration leaves the handler here with its error, so a list is built only from a
    // complete result.
    QM_ASSIGN_OR_RETURN(auto placed, migrate_note_to_res_shard(note_folder, ext, cap, root));
    // Pairs keep the order the migration gave them: id "ab" in folder 3 becomes ["ab",3], and no
    // ids at all gives [].
    Json reply = Json::array();
    for (const auto& [id, number] : placed) reply.push_back(Json::array({id, number}));
    return json::dump(reply);
  });
}

}  // namespace quillmar::batch
