/*
 * Registers the index, vault preference and operation-log commands on a command table and turns
 * each call into a reply. The index and vault handlers unpack their arguments, have the folder
 * checked, take that folder's lock from a registry in the managed state and then run one store
 * function while holding it. A failed step returns its error as the reply, so later steps do not
 * run. The operation-log handlers take no lock here, because the functions they call lock the
 * shared OpLogState themselves.
 */
#include "quillmar/indexfiles/commands.h"

#include <mutex>

#include "quillmar/indexfiles/folder_arg.h"
#include "quillmar/indexfiles/index_locks.h"
#include "quillmar/indexfiles/index_store.h"
#include "quillmar/indexfiles/oplog.h"
#include "quillmar/indexfiles/vault_prefs.h"

namespace quillmar::indexfiles {
namespace {

using records::IndexFileReadResult;
using records::OpLogEntry;
using records::VaultPrefsReadResult;
using shell::Invocation;
using shell::Reply;

std::shared_ptr<os::FairMutex> folder_lock(PathLocks& locks, const std::string& folder) {
  return locks.lock_for(folder);
}

// The lock registry is chosen by type and the file by `kind`, so the two must be paired correctly
// at the call. Since each kind has its own registry, a pin write does not wait for an order write
// in the same notebook.
template <class Locks>
void add_index_commands(shell::CommandTable& table, IndexKind kind, std::string read_name, std::string write_name) {
  // `kind` is captured by value because the handler runs after this function has returned.
  table.add_async(std::move(read_name), [kind](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
    QM_ASSIGN_OR_RETURN(std::string folder, validate_notebook_path(notebook_path));
    // `lock` is declared before `held`, so on return the guard unlocks first and the shared
    // pointer is dropped afterwards. The opposite order could unlock a destroyed lock.
    auto lock = folder_lock(inv.state<Locks>(), folder);
    std::lock_guard held(*lock);
    QM_ASSIGN_OR_RETURN(IndexFileReadResult result, read_index_with_backup(folder, kind));
    return shell::json_reply(result);
  });
  table.add_async(std::move(write_name), [kind](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
    QM_ARG(std::string, content, inv, "content");
    QM_ARG(std::string, expected_tag, inv, "expectedTag");
    QM_OPT_ARG(bool, rotate_bak, inv, "rotateBak");
    // Checked before the folder is looked at and before queueing for the lock. The limit itself
    // passes: 8388608 bytes are accepted, 8388609 are refused.
    if (content.size() > kIndexFileLimit) return Status::Error(std::string(names_of(kind).prefix) + "_too_large");
    QM_ASSIGN_OR_RETURN(std::string folder, validate_notebook_path(notebook_path));
    auto lock = folder_lock(inv.state<Locks>(), folder);
    std::lock_guard held(*lock);
    // The read, the tag comparison and the replacement all happen inside this call, so the lock
    // must already be held. A caller that leaves out `rotateBak` gets the backup.
    QM_ASSIGN_OR_RETURN(std::string tag,
                        write_index_file_cas(folder, kind, content, expected_tag, rotate_bak.value_or(true)));
    return shell::json_reply(tag);
  });
}

// Read, replace and create draw on the same registry, so calls with the same folder text run one
// at a time.
void add_vault_prefs_commands(shell::CommandTable& table) {
  table.add_async("vault_prefs_read", [](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, vault_path, inv, "vaultPath");
    QM_ASSIGN_OR_RETURN(std::string vault, validate_vault_path(vault_path));
    auto lock = folder_lock(inv.state<VaultPrefsLocks>(), vault);
    std::lock_guard held(*lock);
    QM_ASSIGN_OR_RETURN(VaultPrefsReadResult result, read_vault_prefs(vault));
    return shell::json_reply(result);
  });
  table.add_async("vault_prefs_write_cas", [](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, vault_path, inv, "vaultPath");
    QM_ARG(std::string, content, inv, "content");
    QM_ARG(std::string, expected_tag, inv, "expectedTag");
    // The size is counted in bytes, not characters, and exactly 1048576 is still accepted.
    if (content.size() > kVaultPrefsLimit) return Status::Error("vault_prefs_too_large");
    QM_ASSIGN_OR_RETURN(std::string vault, validate_vault_path(vault_path));
    auto lock = folder_lock(inv.state<VaultPrefsLocks>(), vault);
    std::lock_guard held(*lock);
    QM_ASSIGN_OR_RETURN(std::string tag, write_vault_prefs_cas(vault, content, expected_tag));
    return shell::json_reply(tag);
  });
  table.add_async("vault_prefs_create_new", [](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, vault_path, inv, "vaultPath");
    QM_ARG(std::string, content, inv, "content");
    if (content.size() > kVaultPrefsLimit) return Status::Error("vault_prefs_too_large");
    QM_ASSIGN_OR_RETURN(std::string vault, validate_vault_path(vault_path));
    auto lock = folder_lock(inv.state<VaultPrefsLocks>(), vault);
    std::lock_guard held(*lock);
    // Takes no expected tag: creation succeeds only when there is no file yet, and the returned
    // tag serves the first compare-and-swap write.
    QM_ASSIGN_OR_RETURN(std::string tag, create_vault_prefs(vault, content));
    return shell::json_reply(tag);
  });
}

void add_oplog_commands(shell::CommandTable& table) {
  table.add_async("oplog_get_enabled", [](Invocation& inv) -> Reply {
    // Has no error reply, since a switch that cannot be loaded is reported as false.
    return shell::json_reply(oplog_get_enabled(inv.state<OpLogState>(), inv.app().data_dir()));
  });
  table.add_async("oplog_set_enabled", [](Invocation& inv) -> Reply {
    QM_ARG(bool, enabled, inv, "enabled");
    QM_TRY(oplog_set_enabled(inv.state<OpLogState>(), inv.app().data_dir(), enabled));
    return shell::null_reply();
  });
  table.add_async("oplog_get_entries", [](Invocation& inv) -> Reply {
    QM_ASSIGN_OR_RETURN(std::vector<OpLogEntry> entries,
                        oplog_get_entries(inv.state<OpLogState>(), inv.app().data_dir()));
    return json::to_text(entries);
  });
  table.add_async("oplog_append", [](Invocation& inv) -> Reply {
    QM_ARG(OpLogEntry, entry, inv, "entry");
    // The null reply does not prove that the entry was stored: with recording off it is dropped
    // and the call still succeeds.
    QM_TRY(oplog_append(inv.state<OpLogState>(), inv.app().data_dir(), std::move(entry)));
    return shell::null_reply();
  });
  table.add_async("oplog_clear", [](Invocation& inv) -> Reply {
    QM_TRY(oplog_clear(inv.state<OpLogState>(), inv.app().data_dir()));
    return shell::null_reply();
  });
}

}  // namespace

void register_indexfiles_commands(shell::CommandTable& table) {
  // The template argument, the kind and the two command names in each of these calls must all
  // belong to the same index.
  add_index_commands<OrderIndexLocks>(table, IndexKind::kOrder, "order_index_read", "order_index_write_cas");
  add_index_commands<PinIndexLocks>(table, IndexKind::kPin, "pin_index_read", "pin_index_write_cas");
  add_index_commands<MetaIndexLocks>(table, IndexKind::kMeta, "meta_index_read", "meta_index_write_cas");
  add_vault_prefs_commands(table);
  add_oplog_commands(table);
}

}  // namespace quillmar::indexfiles
