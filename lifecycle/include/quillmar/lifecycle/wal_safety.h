#pragma once
// The steps of an open that keep a write-ahead log from being applied to a body it was not
// written for: a snapshot when notes.db changed under an old log, setting aside a log that
// belongs to another notes.db, and clearing the sync client's ignore mark of notes.db.
// None of them fails the open. Thread safety: run under the notebook lock and the
// notebook's snapshot lock, with no connection of the notebook open.
#include <optional>
#include <string>

#include "quillmar/db/close_handlers.h"
#include "quillmar/lifecycle/snapshots.h"

namespace quillmar::lifecycle {

struct StepOutcome {
  enum class Kind { kNothing, kDone, kStopped } kind = Kind::kNothing;
  SnapshotGeneration generation;  // kDone
  std::string error;              // kStopped
};

StepOutcome snapshot_before_open(const std::string& notebook_path, const std::optional<db::CloseRecord>& mark,
                                 const std::string& stamp);
StepOutcome open_wal_safety(const std::string& notebook_path, const std::string& stamp);
bool clear_open_ignore_mark(const std::string& notebook_path);

}  // namespace quillmar::lifecycle
