#pragma once
// Where the diary and link commands' steps run: on a reader of the notebook (behind the
// read gate) or on its writer (behind the write gate), through db/command_support.h, always
// without a recovery token. Refusals reach the caller unchanged: a lease code
// ("notes_db_recovering", "notes_db_preserving"), "DB not open", "poisoned lock: another
// task failed inside", the step's own error, or, when the step ends by an exception, the
// hand-off text "blocking task failed: <what>". No lock is held across the hand-off, no
// event emitted.
#include "quillmar/db/command_support.h"
#include "quillmar/shell/command_support.h"

namespace quillmar::links {

inline constexpr db::ConnectionStep kLinksRead{db::Access::kRead, shell::kBlockingTaskFailed};
inline constexpr db::ConnectionStep kLinksWrite{db::Access::kWrite, shell::kBlockingTaskFailed};

}  // namespace quillmar::links
