#pragma once
// Restoring a notebook's notes.db from one of its snapshot generations, inside a recovery
// session. The restored body is written under a temporary name, flushed, and renamed over
// notes.db, so a crash leaves the old database or the new one, never a half-copied file.
// Thread safety: the caller holds the notebook lock; no connection of the notebook is open.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/note_db_pool.h"

namespace quillmar::lifecycle {

// "notes-" or "localsnap-" + "DDDDDDDDTDDDDDD" + ".db".
bool is_snapshot_filename(std::string_view name);
// None when the lease lets the caller restore, else "restore_not_permitted: <why>".
std::optional<std::string> restore_permit(const db::LeaseEntry* lease, const std::string& token, bool pool_open);
Status restore_snapshot_file(const std::string& notebook_path, const std::string& snapshot_name);

}  // namespace quillmar::lifecycle
