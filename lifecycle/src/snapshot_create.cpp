/*
 * Takes snapshots of a notebook in one of two ways. The optimistic way copies notes.db without the
 * writer slot, then checks leases, the slot, the checkpoint counter and the log's presence before
 * it copies the log with the slot held; a mismatch ends in a skip, not a snapshot. The locked way
 * keeps the writer slot, or the notebook lock if there is no writer, for the whole copy. Both hold
 * the notebook's snapshot lock meanwhile, so two generations of one notebook are not built at
 * once.
 */
#include "quillmar/lifecycle/snapshot_create.h"

#include "quillmar/db/checkpoint.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::lifecycle {
namespace {

Mutex& probe_mutex() {
  static Mutex mu;
  return mu;
}
std::function<void()>& probe_slot() REQUIRES(probe_mutex()) {
  // Allocated once and not deleted, so no destructor at exit can pull it away from a thread still
  // running a snapshot.
  static auto* probe = new std::function<void()>();
  return *probe;
}
void run_recheck_probe() {
  std::function<void()> probe;
  {
    MutexLock l(probe_mutex());
    // Copied out so the call below runs without the mutex; a probe that calls
    // set_optimistic_recheck_probe would otherwise deadlock.
    probe = probe_slot();
  }
  if (probe) probe();
}

bool log_is_regular_file(const std::string& wal_path) {
  auto st = os::lstat_path(wal_path);
  return st.ok() && st->is_regular;
}

// The refusal of a lease held on `key`, or none; the caller holds the pool map.
Status lease_refusal(db::NoteDbPool& pool, const std::string& key) {
  // Both callers already hold the pool map here. Keep that order, since a path taking the two
  // locks the other way round could deadlock.
  auto lease_map = pool.lease->lock();
  if (!lease_map.ok()) return db::poisoned_lock_error();
  if (auto it = (*lease_map)->find(key); it != (*lease_map)->end())
    return Status::Error(it->second.kind == db::LeaseKind::kRecovery ? db::kRecovering : db::kPreserving);
  return Status::Ok();
}

// What may have changed while notes.db was copied without a lock. A lease begun meanwhile
// is an error; a closed or poisoned writer, a checkpoint (the counter moved) or a log that
// appeared or vanished is a skip. Otherwise the log is copied with the writer slot held, so
// no write lands in it half-way.
Result<LogCopyVerdict> snapshot_recheck_copy_wal(db::NoteDbPool& pool, const std::string& key,
                                                 const db::SlotRef& writer, std::uint64_t c0, bool log_was_file,
                                                 os::File* tw, const std::string& wal_path) {
  {
    // The pool map is held for the lease check only and released before the wait for the writer
    // slot, so a long write does not block others who need the map.
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return db::poisoned_lock_error();
    QM_TRY(lease_refusal(pool, key));
  }
  if (!writer) return LogCopyVerdict::kSkip;  // nothing to hold: only the locked procedure applies
  auto slot = writer->lock();
  if (slot.poisoned()) return LogCopyVerdict::kSkip;
  // Checked with the slot already held, so the answer still stands during the log copy. If c0 was
  // 7 and the counter now reads 8, the copied body may mix pages from before and after a
  // checkpoint.
  const bool log_is_file = log_is_regular_file(wal_path);
  if (!slot.connection().has_value() || db::wal_checkpoint_epoch().load() != c0 || log_is_file != log_was_file)
    return LogCopyVerdict::kSkip;
  QM_TRY(copy_wal_into_temp(tw, wal_path));
  return LogCopyVerdict::kProceed;
}

}  // namespace

void set_optimistic_recheck_probe(std::function<void()> probe) {
  MutexLock l(probe_mutex());
  probe_slot() = std::move(probe);
}

// An empty SlotRef is a success: the pool has no entry for this notebook, and
// snapshot_generation_locked then relies on the notebook lock alone.
Result<db::SlotRef> snapshot_lease_check(db::NoteDbPool& pool, const std::string& notebook_path) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  QM_TRY(lease_refusal(pool, key));
  if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) return db::SlotRef(it->second->writer);
  return db::SlotRef();
}

Result<SnapshotGeneration> snapshot_generation_locked(const std::string& notebook_path,
                                                      os::FairMutex::Guard notebook_lock, db::SlotRef writer,
                                                      std::optional<std::string> stamp) {
  // Fixed before waiting for the snapshot lock, so the name tells when the call began, not when
  // the copy ran.
  const std::string use_stamp = stamp ? *stamp : utc_compact_timestamp();
  auto snap = snapshot_lock(notebook_path);
  std::optional<db::ConnectionSlot::Guard> slot;
  std::optional<os::FairMutex::Guard> notebook(std::move(notebook_lock));
  if (writer) {
    slot.emplace(writer->lock());
    if (slot->poisoned()) {
      slot.reset();
      notebook.reset();
      return db::poisoned_lock_error();
    }
    // Released only once the writer slot is held, so there is no gap in which neither lock covers
    // the notebook. Without a writer it stays held until the copy is done.
    notebook.reset();
  }
  auto gen = create_snapshot_generation(notebook_path, use_stamp, false);
  slot.reset();
  notebook.reset();
  return gen;
}

OptimisticOutcome create_snapshot_generation_cmd(const std::string& notebook_path, const db::SlotRef& writer,
                                                 db::NoteDbPool& pool, const std::string& stamp) {
  auto failed = [](std::string text) {
    OptimisticOutcome o;
    o.kind = OptimisticOutcome::Kind::kFailed;
    o.error = std::move(text);
    return o;
  };
  auto key = db::notebook_key(notebook_path);
  if (!key.ok()) return failed(key.status().message());
  auto snap = snapshot_lock(notebook_path);
  // Read before the body copy starts; read later, it would miss a checkpoint that ran during the
  // copy.
  const std::uint64_t c0 = db::wal_checkpoint_epoch().load();
  const std::string wal_path = notebook_path + "/notes.db-wal";
  auto gen = create_snapshot_generation_with(
      notebook_path, stamp, false, [&](os::File* tw, bool log_was_file) -> Result<LogCopyVerdict> {
        // Runs after the body copy and before the recheck, the window in which outside changes
        // must be noticed.
        run_recheck_probe();
        return snapshot_recheck_copy_wal(pool, *key, writer, c0, log_was_file, tw, wal_path);
      });
  if (!gen.ok()) return failed(gen.status().message());
  OptimisticOutcome o;
  // An empty optional means the recheck chose to skip: no error text is set, and the temporary
  // files are already gone.
  if (!gen->has_value()) return o;
  o.kind = OptimisticOutcome::Kind::kGenerated;
  o.generation = std::move(**gen);
  return o;
}

records::SnapshotCreateResult to_snapshot_create_result(const SnapshotGeneration& generation) {
  return records::SnapshotCreateResult{generation.file_name, generation.mode};
}

}  // namespace quillmar::lifecycle
