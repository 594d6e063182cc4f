#pragma once
// The commands of the index, preference and operation-log files:
//   order_index_read, order_index_write_cas, pin_index_read, pin_index_write_cas,
//   meta_index_read, meta_index_write_cas,
//   vault_prefs_read, vault_prefs_write_cas, vault_prefs_create_new,
//   oplog_get_enabled, oplog_set_enabled, oplog_get_entries, oplog_append, oplog_clear.
// All are asynchronous. Each index or preference command validates its folder argument,
// then holds its kind's lock for that folder (index_locks.h) across its file work; the
// operation-log commands hold OpLogState's mutex.
// Thread safety: call once while the table is filled.

#include "quillmar/shell/command.h"

namespace quillmar::indexfiles {

void register_indexfiles_commands(shell::CommandTable& table);

}  // namespace quillmar::indexfiles
