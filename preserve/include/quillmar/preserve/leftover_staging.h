#pragma once
// What becomes of staging folders: the staging `.notebookinfo` written from the source's,
// and the roll-forward and reclaim of folders a session left behind.
//
// The vault tests compare canonical paths exactly (links resolved, never case-folded).
// Roll-forward holds the staging folder in the migration-in-flight set for its whole run;
// reclaim only refuses a folder found there. A deleted copy is removed entry by entry
// without following links, so nothing outside the staging folder is touched; an entry
// that cannot be removed leaves the rest to be moved into `.trash`.
// Fault points: "preserve.rollforward.rename" (each attempt; an armed errno fails it as
// the rename would), "preserve.reclaim.delete" (each top-level entry the delete removes),
// "preserve.notebookinfo.before_move" (a crash point between the temporary file and its
// move).
// Thread safety: the commands' file work runs on the blocking pool.
#include <optional>
#include <string>

#include "quillmar/records/preserve_records.h"
#include "quillmar/shell/command.h"

namespace quillmar::preserve {

// "moved" or "deleted" before the move: whether a reclaimed copy may simply be deleted
// because its encrypted source notebook is still in the vault.
bool encrypted_source_present(const std::string& staging, const std::optional<records::HeartbeatFile>& beat,
                              const std::optional<std::string>& device_install_id);

// notebookinfo_write_preserved, preserve_rollforward_finalize, preserve_reclaim_staging_dir.
void register_leftover_staging_commands(shell::CommandTable& table);

}  // namespace quillmar::preserve
