#pragma once
// Snapshot generations taken on the interface's request, while the notebook's database may
// be open and in use. The locked procedure keeps the database still for the whole copy (the
// writer slot when open, else the notebook lock). The optimistic procedure copies notes.db
// with no database lock, then re-checks what may have changed meanwhile and copies the log
// only while the writer slot is held; a change drops the attempt without leaving files.
// The body file changes only at a checkpoint (automatic checkpoints are off), and every
// checkpoint advances the process-wide counter, so an unchanged counter means the unlocked
// copy is a body the log still applies to.
// Lock order: notebook lock, snapshot lock, pool map, lease map (both only for a look-up),
// writer slot. Thread safety: run the procedures on a blocking thread.
#include <functional>
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/lifecycle/snapshots.h"
#include "quillmar/records/lifecycle_records.h"

namespace quillmar::lifecycle {

// Under the pool map and then the lease map: a lease on the notebook answers
// "notes_db_recovering" or "notes_db_preserving", a poisoned map "poisoned lock: another
// task failed inside"; otherwise the notebook's writer slot, null when it is not open.
Result<db::SlotRef> snapshot_lease_check(db::NoteDbPool& pool, const std::string& notebook_path);

// The locked procedure; takes over `notebook_lock`. With a writer slot the notebook lock is
// released once the slot is held (writes wait for the slot, other commands may run); without
// one it is held until the generation is published and pruned. No stamp: a fresh one.
// Errors: "poisoned lock: another task failed inside" for a poisoned writer slot, or those of
// create_snapshot_generation.
Result<SnapshotGeneration> snapshot_generation_locked(const std::string& notebook_path,
                                                      os::FairMutex::Guard notebook_lock, db::SlotRef writer,
                                                      std::optional<std::string> stamp);

struct OptimisticOutcome {
  enum class Kind { kGenerated, kSkipped, kFailed };
  Kind kind = Kind::kSkipped;
  SnapshotGeneration generation;  // kGenerated
  std::string error;              // kFailed: a lease refusal, a poisoned map or a generation error
};

// The optimistic procedure for an open database (`writer` non-null). Skipped when, after the
// body copy, the writer slot is empty (closed) or poisoned, a checkpoint ran anywhere in the
// process, or notes.db-wal appeared or vanished; a lease begun meanwhile is a failure. A
// skipped or failed attempt leaves no temporaries and publishes nothing.
OptimisticOutcome create_snapshot_generation_cmd(const std::string& notebook_path, const db::SlotRef& writer,
                                                 db::NoteDbPool& pool, const std::string& stamp);

records::SnapshotCreateResult to_snapshot_create_result(const SnapshotGeneration& generation);

// A seam for tests: `probe` (when set) runs in the optimistic procedure on its thread, after
// notes.db has been copied and before the re-check, so a test can change the notebook at
// exactly that moment. Unset by passing an empty function.
void set_optimistic_recheck_probe(std::function<void()> probe);

}  // namespace quillmar::lifecycle
