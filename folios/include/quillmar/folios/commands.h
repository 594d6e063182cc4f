#pragma once
// The folio, facet-definition and custom-order commands (`notes_db_*`) on the notebook's
// open notes.db. Each runs one statement or one transaction through the pool's read or
// write path on the blocking pool, without a lease token, and keeps no state.
// Thread safety: handlers run on the task pool; registration at start-up only.

#include "quillmar/shell/command.h"

namespace quillmar::folios {

void register_folio_commands(shell::CommandTable& table);

}  // namespace quillmar::folios
