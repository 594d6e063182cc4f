#pragma once
// Restoring a notebook's notes.db from one of its snapshot generations, inside a recovery
// session. The snapshot is copied under temporary names and flushed; then a journal file
// decides the restore, and the copies are renamed into place (the old log removed before
// the body is swapped). A restore cut short before the journal leaves the old database; one
// cut short after it is completed by `finish_interrupted_restore`, which every open runs
// first. Never a half-copied file, and never an old log beside the new body.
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
// Completes a restore whose journal is present, or removes the partial copies of one that
// never reached it. Ok when there was nothing to do.
Status finish_interrupted_restore(const std::string& notebook_path);
Status restore_snapshot_file(const std::string& notebook_path, const std::string& snapshot_name);

}  // namespace quillmar::lifecycle
