#pragma once
// The eviction cascade: what runs after notebook keys leave NotebookKeyIndex, and the
// key-mismatch verdict that a revocation needs.
//
// The spools and the database entries are closed here directly; the virtual drive and
// preservation sit above keys, so they install their steps at start-up. The cascade runs
// on the evicting thread with no key lock held; a step that is not installed is skipped.
// Thread safety: any thread; the handlers are installed before the first window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/keys/key_state.h"
#include "quillmar/records/result.h"

namespace quillmar::db {
struct NoteDbPool;
}
namespace quillmar::shell {
class Runtime;
}

namespace quillmar::keys {

// Where the evicted keys' databases live; a null member skips its step.
struct EvictionTargets {
  db::NoteDbPool* pool = nullptr;
  shell::Runtime* runtime = nullptr;
};

struct EvictionHandlers {
  // Provided by the virtual drive: stops a mounted drive whose notebook has no key left.
  std::function<void(NotebookKeyIndex&)> stop_drive_for_evicted_keys;
  // Provided by preservation: marks the notebook's preservation sessions aborted.
  std::function<void(const std::string& notebook_id)> mark_preserve_sessions_of_notebook;
};

// Replaces the process-wide handlers.
void set_eviction_handlers(EvictionHandlers handlers);

// The cascade, in order: spools of the evicted notebooks (all spools without a list),
// the pool entries opened under keys no longer in the index (closed on the runtime),
// the drive, the preservation leases' connections. Never fails.
void on_keys_evicted(const EvictionTargets& targets, NotebookKeyIndex& index,
                     const std::optional<std::vector<std::string>>& evicted);

// Marks the notebook's preservation sessions aborted (through the installed handler).
void mark_preserve_sessions_of_notebook(const std::string& notebook_id);

// Stores the proof that the notebook's database did not open with the registered key.
// "poisoned lock: another task failed inside" on a poisoned lock.
Status record_key_mismatch_verdict(KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                                   const std::string& notebook_id, std::int64_t now_mono_nanos);

// Consumes the verdict: ok when one for this id and exactly this path is at most 60 s
// old. "key_mismatch_verdict_missing" otherwise (a stale verdict is consumed too, one
// for another path stays).
Status revoke_key_after_mismatch(KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                                 const std::string& notebook_id, std::int64_t now_mono_nanos);

}  // namespace quillmar::keys
