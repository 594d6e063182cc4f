/*
 * Takes pooled notebook databases out of use at exit, when a window goes away and when an
 * encryption key stops being live. Entries leave the maps under their mutexes; the checkpoint and
 * the drop of the entry come afterwards, outside those locks. Where both maps are locked, the pool
 * mutex comes before the lease mutex, and a notebook lock is taken either before both or after
 * both are released. A successful exit or key-eviction checkpoint leaves a close record of the
 * database body and its log, which take_close_record hands out once.
 */
#include "quillmar/db/close_handlers.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::db {
namespace {

Mutex& records_mutex() {
  static Mutex mu;
  return mu;
}
// The map is allocated once and never freed, so no destructor runs on it while the process is
// shutting down.
std::map<std::string, CloseRecord>& records() REQUIRES(records_mutex()) {
  static auto* m = new std::map<std::string, CloseRecord>();
  return *m;
}
// Falls back to the path as given when no canonical key can be made, for instance for a relative
// path, so storing and taking a record still meet on the same string.
std::string record_key(const std::string& path) {
  auto k = notebook_key(path);
  return k.ok() ? *k : path;
}

}  // namespace

// A log that is missing, unreadable or shorter than one full header gives none, so the caller
// never sees a partly filled header.
std::optional<WalFileState> check_wal_file_state(const std::string& folder) {
  WalFileState out;
  auto prefix = os::read_file_prefix(os::join(folder, "notes.db-wal"), out.header.size());
  if (!prefix.ok() || prefix->bytes.size() < out.header.size()) return std::nullopt;
  std::copy(prefix->bytes.begin(), prefix->bytes.end(), out.header.begin());
  out.size = prefix->size;
  return out;
}

// Stores what the files look like now and closes no connection itself. A baseline from the stamp
// entry wins over a freshly read write stamp; with neither, the body fields keep their defaults. A
// second call for the same notebook replaces the earlier record.
void close_notebook_connections(const std::string& notebook_path) {
  CloseRecord rec;
  auto entry = peek_stamp_entry(notebook_path);
  if (entry && entry->baseline.present()) {
    rec.body_present = true;
    rec.body_size = entry->baseline.size;
    rec.body_last_write = entry->baseline.last_write;
  } else if (auto ws = notes_db_write_stamp(notebook_path)) {
    rec.body_present = true;
    rec.body_size = ws->size;
    rec.body_last_write = ws->last_write;
  }
  if (auto wal = check_wal_file_state(notebook_path)) {
    rec.log_present = true;
    rec.log_size = wal->size;
    rec.log_header = wal->header;
  }
  // The file reads above are done before the lock, so the mutex covers only the map write.
  MutexLock l(records_mutex());
  records()[record_key(notebook_path)] = rec;
}

// Reading a record also removes it: a second call returns none until another close stores one.
std::optional<CloseRecord> take_close_record(const std::string& notebook_path) {
  MutexLock l(records_mutex());
  auto it = records().find(record_key(notebook_path));
  if (it == records().end()) return std::nullopt;
  CloseRecord r = it->second;
  records().erase(it);
  return r;
}

void close_all_notebooks_at_exit(NoteDbPool& pool) {
  std::map<std::string, std::shared_ptr<PoolEntry>> taken;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return (void)std::fputs("[notes_db] exit close: pool mutex poisoned, skipped\n", stderr);
    auto lease_map = pool.lease->lock();
    // A poisoned lease mutex only skips the clearing here; the entries are still taken and closed.
    if (lease_map.ok()) (*lease_map)->clear();
    // Swapping empties the shared map in one step, so the slow checkpoints below run without the
    // pool mutex.
    taken.swap(**pool_map);
  }
  for (auto& [path, entry] : taken) {
    if (!entry) continue;
    auto notebook = acquire_notebook_lock(path);
    // The record is written only after a successful checkpoint, and before the entry is dropped,
    // all under this notebook's lock.
    if (checkpoint_truncate(*entry, path, "exit")) close_notebook_connections(path);
    entry.reset();
  }
}

// The checkpoint result is ignored and no close record is stored, unlike in close_evicted_entry.
void close_released_recovery_entry(std::shared_ptr<PoolEntry> entry, const std::string& notebook_path) {
  (void)checkpoint_truncate(*entry, notebook_path, "notes_db_recovery_release");
  entry.reset();
}

void close_notebook_pools(NoteDbPool* pool_or_null, os::Executor& executor, EmitToAll emit_all,
                          const std::string& window_label) {
  if (pool_or_null == nullptr) return;
  auto& pool = *pool_or_null;
  std::vector<std::pair<std::string, std::shared_ptr<PoolEntry>>> released;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return;
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) return;
    // The window's page is gone or new: its holds on open entries go with it.
    for (auto& [path, entry] : **pool_map)
      if (entry) entry->holders.erase(window_label);
    // Paths are gathered first because erasing from the lease map inside the loop over it would
    // invalidate the iterator.
    std::vector<std::string> paths;
    for (auto& [path, lease] : **lease_map)
      if (lease.owner_label == window_label) paths.push_back(path);
    for (auto& path : paths) {
      (*lease_map)->erase(path);
      std::shared_ptr<PoolEntry> entry;
      // A lease may have no pool entry. Its path is still released with a null entry, so the ended
      // event goes out for it too.
      if (auto it = (*pool_map)->find(path); it != (*pool_map)->end()) {
        entry = std::move(it->second);
        (*pool_map)->erase(it);
      }
      released.emplace_back(path, std::move(entry));
    }
  }
  if (released.empty()) return;
  // The task holds the executor by reference, so the executor must outlive it. The entries and the
  // callback are moved in and belong to the task.
  executor.spawn([&executor, emit_all = std::move(emit_all), released = std::move(released)]() mutable {
    for (auto& [path, entry] : released) {
      if (entry) {
        executor.blocking(
            [e = std::move(entry), p = path]() mutable { close_released_recovery_entry(std::move(e), p); });
      }
      emit_all("notes-db-recovery-ended", nlohmann::json(path).dump());
    }
  });
}

void close_evicted_entry(std::shared_ptr<PoolEntry> entry, const std::string& notebook_path) {
  if (checkpoint_truncate(*entry, notebook_path, "key_evicted")) close_notebook_connections(notebook_path);
  entry.reset();
}

// Runs later than the pass that scheduled it, so everything is checked again under the locks. The
// maps come as shared pointers so that they stay alive for as long as the task is queued.
void close_evicted_key_pool(const std::string& notebook_path, const SlotRef& writer, std::shared_ptr<PoolMap> pool,
                            std::shared_ptr<LeaseMap> lease) {
  auto notebook = acquire_notebook_lock(notebook_path);
  std::shared_ptr<PoolEntry> removed;
  {
    auto pool_map = pool->lock();
    if (!pool_map.ok()) {
      std::fputs("[notes_db] key_evicted close: pool mutex poisoned, skipped\n", stderr);
      return;
    }
    auto it = (*pool_map)->find(notebook_path);
    // The writer slot identifies the entry that was scheduled. If the notebook was reopened
    // meanwhile, the path leads to a different writer and the new entry is left alone.
    if (it == (*pool_map)->end() || it->second->writer != writer || !it->second->closing->load()) return;
    auto lease_map = lease->lock();
    if (!lease_map.ok()) {
      std::fputs("[notes_db] key_evicted close: lease mutex poisoned, skipped\n", stderr);
      return;
    }
    // A lease that appeared since scheduling keeps the entry in the pool; the close is left to the
    // release of that lease.
    if (auto l = (*lease_map)->find(notebook_path); l != (*lease_map)->end()) {
      l->second.close_on_release = true;
      return;
    }
    removed = std::move(it->second);
    (*pool_map)->erase(it);
  }
  close_evicted_entry(std::move(removed), notebook_path);
}

void close_evicted_pool_entries(NoteDbPool& pool, const LiveKeyReader& live_keys, os::Executor& runtime) {
  std::vector<std::pair<std::string, SlotRef>> schedule;
  std::size_t deferred_count = 0;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) {
      std::fputs("[notes_db] key_evicted: pool mutex poisoned, skipped\n", stderr);
      return;
    }
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) {
      std::fputs("[notes_db] key_evicted: lease mutex poisoned, skipped\n", stderr);
      return;
    }
    auto keys = live_keys();
    if (!keys.ok()) {
      std::fputs("[notes_db] key_evicted: key index mutex poisoned, skipped\n", stderr);
      return;
    }
    // A key is live when it equals any live key, whichever notebook id that one is listed under.
    auto is_live = [&](const crypto::SecretBytes& hex) {
      return std::any_of(keys->begin(), keys->end(),
                         [&](const auto& live) { return crypto::constant_time_equal(live.second, hex); });
    };
    std::vector<std::string> revoked, deferred;
    for (auto& [path, entry] : **pool_map) {
      if (!entry->key_hex || is_live(*entry->key_hex)) continue;
      ((*lease_map)->count(path) != 0 ? deferred : revoked).push_back(path);
    }
    for (auto& path : revoked) {
      auto& entry = (**pool_map)[path];
      // The exchange lets one pass claim the entry; later passes find true and skip it. From here
      // on pool_open_entry reports the notebook as not open. With three dead keys, one leased and
      // one already closing, the log line reads revoked=1 deferred=1.
      if (entry->closing->exchange(true)) continue;
      schedule.emplace_back(path, entry->writer);
    }
    for (auto& path : deferred) (**lease_map)[path].close_on_release = true;
    deferred_count = deferred.size();
  }
  if (!schedule.empty() || deferred_count != 0)
    std::fprintf(stderr, "[notes_db] key_evicted: revoked=%zu deferred=%zu\n", schedule.size(), deferred_count);
  for (auto& [path, writer] : schedule) {
    // Init-captures: clang 14 cannot capture a structured binding by name.
    runtime.spawn_blocking(
        [path = path, writer = writer, p = pool.pool, l = pool.lease] { close_evicted_key_pool(path, writer, p, l); });
  }
}

void close_evicted_preserve_leases(NoteDbPool& pool, const LiveKeyReader& live_keys, os::Executor& runtime) {
  std::vector<SlotRef> slots;
  {
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) {
      std::fputs("[notes_db] key_evicted preserve_ro: lease mutex poisoned, skipped\n", stderr);
      return;
    }
    auto keys = live_keys();
    if (!keys.ok()) {
      std::fputs("[notes_db] key_evicted preserve_ro: key index mutex poisoned, skipped\n", stderr);
      return;
    }
    for (auto& [path, lease] : **lease_map) {
      if (lease.kind != LeaseKind::kPreserve || !lease.held_connection || !lease.preserve_notebook_id) continue;
      if (keys->count(*lease.preserve_notebook_id) != 0) continue;
      // The lease stays in the map with a null connection, so lease_read_gate can no longer hand
      // it out and refuses with kPreserving instead.
      slots.push_back(std::exchange(lease.held_connection, nullptr));
    }
  }
  if (slots.empty()) return;
  std::fprintf(stderr, "[notes_db] key_evicted: preserve_ro_revoked=%zu\n", slots.size());
  runtime.spawn_blocking([slots = std::move(slots)]() mutable {
    for (auto& slot : slots) {
      // Locking waits for a reader still using the slot, hence the blocking task. The taken
      // connection is declared after the guard, so it is destroyed first, while the slot is still
      // locked.
      auto g = slot->lock();
      auto c = g.take();
    }
    slots.clear();
  });
}

}  // namespace quillmar::db
