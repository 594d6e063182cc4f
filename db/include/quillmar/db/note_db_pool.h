#pragma once
// NoteDbPool: the open notebook databases (one writer and two query-only readers each) and
// the recovery and preservation leases that restrict them. Both maps are keyed by the
// canonical notebook folder (`notebook_key`), so two spellings of one folder (a link,
// "a/./b") reach one entry and one lease.
// Lock order: the notebook lock (notebook_lock.h), then `pool`, then `lease`; both maps are
// released before any connection slot is locked, so SQL never runs under a map lock.
// Thread safety: poisonable locks; any thread. The maps are held by shared_ptr so a task
// may keep them past the caller.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/db/connection_slot.h"
#include "quillmar/db/wire_texts.h"
#include "quillmar/platform/executor.h"
#include "quillmar/platform/file_identity.h"
#include "quillmar/platform/mutex.h"

namespace quillmar::db {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
// kDbNotOpen, kRecovering, kPreserving, kRecoveryEntryUnchecked: wire_texts.h.

// One open notebook database. Dropping it wipes `key_hex`.
struct PoolEntry final {
  PoolEntry() = default;
  PoolEntry(const PoolEntry&) = delete;
  PoolEntry& operator=(const PoolEntry&) = delete;

  SlotRef writer;
  std::vector<SlotRef> readers;  // two, in creation order
  std::shared_ptr<std::atomic<std::size_t>> next_reader = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<crypto::SecretBytes> key_hex;  // absent for a plain notebook
  std::optional<std::int32_t> future_version;  // set when opened read-only for a future schema
  // The file opened, for helper readers (open_helper_reader) to reach the same one; empty
  // for an entry made elsewhere, which then gets none.
  std::string db_path;
  std::optional<os::FileIdentity> file;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  // The windows that opened this entry and have not let it go (guarded by the pool map's
  // lock). A window's idle close only drops its own name while another still holds it, so
  // one window going quiet never closes the database under another one's reads.
  std::set<std::string> holders;
};

enum class LeaseKind { kRecovery, kPreserve };

struct LeaseEntry final {
  std::string owner_label;
  LeaseKind kind = LeaseKind::kRecovery;
  std::optional<std::string> preserve_notebook_id;  // preserve leases only
  SlotRef held_connection;                          // preserve leases only; may be null
  std::uint64_t token = 0;
  bool close_on_release = false;
  std::uint8_t check_state = 2;  // 0 = recovery entry checked
};

using PoolMap = Poisonable<std::map<std::string, std::shared_ptr<PoolEntry>>>;
using LeaseMap = Poisonable<std::map<std::string, LeaseEntry>>;

struct NoteDbPool final {
  static constexpr std::string_view kStateName = "NoteDbPool";
  std::shared_ptr<PoolMap> pool = std::make_shared<PoolMap>("NoteDbPool.pool");
  std::shared_ptr<LeaseMap> lease = std::make_shared<LeaseMap>("NoteDbPool.lease");
};

// The key of a notebook folder in every per-notebook map: its canonical form (links
// resolved; a missing tail resolved lexically). Fails only when the path is not absolute
// or cannot be resolved.
Result<std::string> notebook_key(const std::string& notebook_path);

// A new lease token: random, never 0, and never handed out twice in one run.
std::uint64_t next_lease_token();

// ---- Gates (pure; the caller holds the lease map) ----

struct ReadGateOutcome {
  enum class Kind { kProceed, kRefused, kHeld } kind = Kind::kProceed;
  std::string code;  // kRefused
  SlotRef held;      // kHeld
};
// `allow_held` false: a preserve lease refuses instead of lending its held connection.
ReadGateOutcome lease_read_gate(const LeaseEntry* lease, const std::optional<std::string>& token,
                                bool allow_held = true);
bool lease_permits_write(const LeaseEntry* lease, const std::optional<std::string>& token);
std::string lease_refusal_code(const LeaseEntry* lease, const std::optional<std::string>& token);

// The entry under `key` whose closing flag is clear, or "DB not open".
Result<std::shared_ptr<PoolEntry>> pool_open_entry(std::map<std::string, std::shared_ptr<PoolEntry>>& pool,
                                                   const std::string& key);
inline Status db_not_open_error() { return Status::Error(kDbNotOpen); }
inline Status poisoned_lock_error() { return Status::Error(kPoisonedLock); }

// ---- Access patterns (synchronous; run them on the blocking pool) ----

// Picks the slot a read runs on: the lease's held connection, or a free reader of the
// entry (rotating start, try-lock pass, then a wait on the first choice).
Result<ConnectionSlot::Guard> acquire_read_slot(NoteDbPool& pool, const std::string& notebook_path,
                                                const std::optional<std::string>& token, SlotRef& keep);
// A reader of the entry that is free right now, for work that helps a read already under
// way: none when a lease confines reads to its held connection or refuses them, or when
// every reader is busy. Never waits.
std::optional<ConnectionSlot::Guard> try_acquire_spare_reader(NoteDbPool& pool, const std::string& notebook_path,
                                                              SlotRef& keep);
// A query-only connection of its own to the entry's database, for work that helps a read
// already under way on more cores than the entry has readers. None when a lease confines
// reads to its held connection or refuses them, when the entry is not open, or when the
// path no longer leads to the file the entry opened. The caller closes it when done.
std::optional<Connection> open_helper_reader(NoteDbPool& pool, const std::string& notebook_path);
// The writer slot of the entry after the write gate.
Result<ConnectionSlot::Guard> acquire_write_slot(NoteDbPool& pool, const std::string& notebook_path,
                                                 const std::optional<std::string>& token, SlotRef& keep);

// Runs `fn(Connection&) -> Result<T>` on a reader of the notebook (read commands pass no
// token). Errors: a lease refusal code, "DB not open", "poisoned lock: ...", or fn's error.
template <class F>
auto with_read_connection(NoteDbPool& pool, const std::string& notebook_path, const std::optional<std::string>& token,
                          F&& fn) -> decltype(fn(std::declval<Connection&>())) {
  SlotRef keep;
  auto guard = acquire_read_slot(pool, notebook_path, token, keep);
  if (!guard.ok()) return guard.take_status();
  return fn(*guard->connection());
}

// Runs `fn(Connection&)` on a spare reader (see try_acquire_spare_reader); false when none
// was free.
template <class F>
bool with_spare_reader(NoteDbPool& pool, const std::string& notebook_path, F&& fn) {
  SlotRef keep;
  auto guard = try_acquire_spare_reader(pool, notebook_path, keep);
  if (!guard) return false;
  fn(*guard->connection());
  return true;
}

// Runs `fn(Connection&) -> Result<T>` on the writer; statements that write several rows
// open and commit their own transaction inside fn.
template <class F>
auto with_write_connection(NoteDbPool& pool, const std::string& notebook_path, const std::optional<std::string>& token,
                           F&& fn) -> decltype(fn(std::declval<Connection&>())) {
  SlotRef keep;
  auto guard = acquire_write_slot(pool, notebook_path, token, keep);
  if (!guard.ok()) return guard.take_status();
  return fn(*guard->connection());
}

// The same patterns run on the executor's blocking pool, the caller waiting for the result.
template <class F>
auto with_read_connection(os::Executor& rt, NoteDbPool& pool, std::string notebook_path,
                          std::optional<std::string> token, F fn) {
  return rt.blocking([&pool, p = std::move(notebook_path), t = std::move(token), f = std::move(fn)]() mutable {
    return with_read_connection(pool, p, t, f);
  });
}
template <class F>
auto with_write_connection(os::Executor& rt, NoteDbPool& pool, std::string notebook_path,
                           std::optional<std::string> token, F fn) {
  return rt.blocking([&pool, p = std::move(notebook_path), t = std::move(token), f = std::move(fn)]() mutable {
    return with_write_connection(pool, p, t, f);
  });
}

// Inserts an entry made by open_notes_db under the notebook's key, after applying the write
// gate with `token`; on refusal the entry is dropped (its connections close) and the
// refusal code is the error. An entry already stored there is replaced.
Status pool_insert_entry(NoteDbPool& pool, const std::string& notebook_path, std::shared_ptr<PoolEntry> entry,
                         const std::optional<std::string>& token);

}  // namespace quillmar::db
