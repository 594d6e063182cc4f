/*
 * Cleans up after notebook keys leave the registry, and keeps the short-lived verdicts that permit
 * a key to be revoked after a mismatch. on_keys_evicted runs its steps in a fixed order: spools,
 * databases, drive, then preservation leases, with each one guarded so that a failure is logged
 * and the next still runs. Steps belonging to other modules are reached through handlers installed
 * with set_eviction_handlers, which share one mutex-protected slot. A verdict is recorded first
 * and consumed by one later revocation.
 */
#include "quillmar/keys/eviction.h"

#include <fmt/format.h>

#include "quillmar/db/close_handlers.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::keys {
namespace {

constexpr std::int64_t kVerdictLifetimeNanos = 60LL * 1000 * 1000 * 1000;

Mutex& handlers_mutex() {
  static Mutex mu;
  return mu;
}
EvictionHandlers& handlers_slot() REQUIRES(handlers_mutex()) {
  static EvictionHandlers handlers;
  return handlers;
}
// Returns a copy, so the handlers run after the mutex is released and may take other locks or
// install new handlers without deadlock.
EvictionHandlers current_handlers() {
  MutexLock l(handlers_mutex());
  return handlers_slot();
}

// A step that throws must not stop the steps after it, nor undo the eviction.
template <class F>
void run_step(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    fmt::print(stderr, "[on_keys_evicted] {} failed: {}\n", what, e.what());
  } catch (...) {
    fmt::print(stderr, "[on_keys_evicted] {} failed\n", what);
  }
}

// The live keys for the database engine's handlers, read under the index's own lock.
db::LiveKeyReader live_keys_of(NotebookKeyIndex& index) {
  // The reader captures the index by reference, so the index must outlive it. The lock is taken
  // when the reader is called, not when it is made, so it sees the keys of that moment. Entries
  // with an empty key are left out, and the others are cloned so the result can be used without
  // the lock.
  return [&index]() -> Result<std::map<std::string, SecretBytes>> {
    auto g = index.state.lock();
    if (!g.ok()) return g.status();
    std::map<std::string, SecretBytes> out;
    for (const auto& [id, entry] : (*g)->entries) {
      if (!entry.key_hex.empty()) out.emplace(id, entry.key_hex.clone());
    }
    return out;
  };
}

}  // namespace

void set_eviction_handlers(EvictionHandlers handlers) {
  MutexLock l(handlers_mutex());
  handlers_slot() = std::move(handlers);
}

// An empty optional means all keys went, whereas an empty list names no notebook and discards no
// spools. The database steps compare against the live keys, so the index must already reflect the
// eviction when this is called.
void on_keys_evicted(const EvictionTargets& targets, NotebookKeyIndex& index,
                     const std::optional<std::vector<std::string>>& evicted) {
  EvictionHandlers h = current_handlers();
  run_step("spools", [&] {
    if (!evicted) {
      discard_all_spools();
    } else {
      for (const auto& id : *evicted) discard_notebook_spools(id);
    }
  });
  bool have_db = targets.pool != nullptr && targets.runtime != nullptr;
  if (have_db) {
    run_step("databases",
             [&] { db::close_evicted_pool_entries(*targets.pool, live_keys_of(index), *targets.runtime); });
  }
  if (h.stop_drive_for_evicted_keys) run_step("drive", [&] { h.stop_drive_for_evicted_keys(index); });
  if (have_db) {
    run_step("leases",
             [&] { db::close_evicted_preserve_leases(*targets.pool, live_keys_of(index), *targets.runtime); });
  }
}

void mark_preserve_sessions_of_notebook(const std::string& notebook_id) {
  EvictionHandlers h = current_handlers();
  if (h.mark_preserve_sessions_of_notebook) {
    run_step("preservation sessions", [&] { h.mark_preserve_sessions_of_notebook(notebook_id); });
  }
}

// A newer verdict for the same notebook replaces the old one, path and time included, which
// restarts its lifetime.
Status record_key_mismatch_verdict(KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                                   const std::string& notebook_id, std::int64_t now_mono_nanos) {
  auto g = verdicts.verdicts.lock();
  if (!g.ok()) return Status::Error("poisoned lock: another task failed inside");
  (*g)->insert_or_assign(notebook_id, KeyMismatchVerdicts::Verdict{notebook_path, now_mono_nanos});
  return Status::Ok();
}

// A verdict serves once. If the path differs it stays in place, but a matching one is erased even
// when it turns out too old. Recorded at 5 s, it is still accepted at 65 s, an age of exactly 60
// s, and refused at 70 s.
Status revoke_key_after_mismatch(KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                                 const std::string& notebook_id, std::int64_t now_mono_nanos) {
  auto g = verdicts.verdicts.lock();
  if (!g.ok()) return Status::Error("poisoned lock: another task failed inside");
  auto it = (*g)->find(notebook_id);
  if (it == (*g)->end() || it->second.notebook_path != notebook_path) {
    return Status::Error("key_mismatch_verdict_missing");
  }
  // The age is taken before the entry is erased, since erasing invalidates the iterator. A
  // negative difference counts as zero.
  std::int64_t age = std::max<std::int64_t>(0, now_mono_nanos - it->second.recorded_mono_nanos);
  (*g)->erase(it);
  if (age > kVerdictLifetimeNanos) return Status::Error("key_mismatch_verdict_missing");
  return Status::Ok();
}

}  // namespace quillmar::keys
