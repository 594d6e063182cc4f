#pragma once
// migrate_phase3_batch: for each prepared note, three files sealed with the notebook key in
// its folder's "._data": "note" + ext (the note's metadata with its content), "resources"
// + ext and ".noteinfo", each one compact EncryptedBlob. Items run on the two-thread batch
// pool; failed items are reported together. Each file goes to a temporary sibling that is
// fsynced and renamed over it, so a crash leaves the old file or the new one. Fault point
// "phase3.between_files" after each file of an item. The data folder is made and opened
// below the notebook's root without following a link; an item whose folder lies behind one
// fails.
// Thread safety: the handler runs as a runtime task; registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::batch {

void register_phase3_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
