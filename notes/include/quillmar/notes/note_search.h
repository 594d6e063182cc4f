#pragma once
// The note search split over several readers: rowid ranges of the one LIKE statement run on
// the caller's reader and on the readers its helpers lend, at the same snapshot, and the
// hits are merged back into the order the one statement answers in. Every answer, errors included, is the
// one statement's: whenever the split cannot promise that (an unknown plan, no snapshot, a
// small table, a row that fails), the one statement runs instead.
// Thread safety: the caller's connection is used on the calling thread only; each helper
// uses the reader it is lent, on the thread it was started on.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

struct ScanHelpers {
  std::size_t count = 0;  // helpers to start besides the caller
  // Runs a job on another thread.
  std::function<void(std::function<void()>)> spawn;
  // Runs `use` on a reader of the notebook that is free now; false when none is.
  std::function<bool(const std::function<void(db::Connection&)>& use)> lend;
};

Result<std::vector<std::string>> search_note_ids(db::Connection& c, const std::string& pattern,
                                                 const ScanHelpers& helpers);

}  // namespace quillmar::notes
