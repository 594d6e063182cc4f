/*
 * Decides who may use a pooled notebook connection and hands it out as a locked slot. Each request
 * turns its path into a canonical key, passes the lease gate under the pool and then the lease
 * mutex, and picks a slot from the open entry or the lease. Both mutexes are released before any
 * wait on a slot, so a slow query does not block access to other notebooks. The caller's keep
 * reference holds the slot for as long as its guard is in use.
 */
#include "quillmar/db/note_db_pool.h"

#include <algorithm>
#include <unordered_set>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::db {

// The maps are searched by this key, so different spellings of one path must lead to the same
// string. A relative path is refused.
Result<std::string> notebook_key(const std::string& notebook_path) {
  if (!os::is_absolute(notebook_path)) return Status::InvalidArgument("notebook path is not absolute");
  return os::canonicalize_lenient(notebook_path);
}

std::uint64_t next_lease_token() {
  // Drawn at random so that one session's token says nothing about the next one's; every
  // token handed out is remembered, so two leases of one run never share a token. Leases
  // are few (one per recovery or preservation session), so the set stays small.
  static Mutex mu;
  static std::unordered_set<std::uint64_t> issued GUARDED_BY(mu);
  MutexLock lock(mu);
  for (;;) {
    std::uint64_t token = 0;
    os::random_bytes(&token, sizeof token);
    // Zero is never issued, and a failed insert means the number was used before, so the loop
    // draws again.
    if (token != 0 && issued.insert(token).second) return token;
  }
}

namespace {
// Compares decimal text exactly: for token 7 the string "7" matches, "07" does not, and an absent
// token matches no lease.
bool token_matches(const LeaseEntry& lease, const std::optional<std::string>& token) {
  return token.has_value() && *token == std::to_string(lease.token);
}
}  // namespace

// No lease, or the owner's token, leads to the open entry, except that a recovery owner is refused
// until check_state is 0. Others are always refused during recovery; during preservation they may
// get the held connection if allowed and present.
ReadGateOutcome lease_read_gate(const LeaseEntry* lease, const std::optional<std::string>& token, bool allow_held) {
  using K = ReadGateOutcome::Kind;
  if (lease == nullptr) return {};
  if (token_matches(*lease, token)) {
    if (lease->kind == LeaseKind::kRecovery && lease->check_state != 0)
      return {K::kRefused, kRecoveryEntryUnchecked, nullptr};
    return {};
  }
  if (lease->kind == LeaseKind::kRecovery) return {K::kRefused, kRecovering, nullptr};
  if (allow_held && lease->held_connection) return {K::kHeld, "", lease->held_connection};
  return {K::kRefused, kPreserving, nullptr};
}

// Stricter than reading: under any lease, only the matching token may write, and for a recovery
// lease only once check_state is 0.
bool lease_permits_write(const LeaseEntry* lease, const std::optional<std::string>& token) {
  if (lease == nullptr) return true;
  if (!token_matches(*lease, token)) return false;
  return lease->kind == LeaseKind::kPreserve || lease->check_state == 0;
}

// Meant for a request that lease_permits_write has just refused, with the same lease and token; it
// does not decide anything itself.
std::string lease_refusal_code(const LeaseEntry* lease, const std::optional<std::string>& token) {
  if (lease != nullptr && lease->kind == LeaseKind::kPreserve) return kPreserving;
  if (lease != nullptr && token_matches(*lease, token) && lease->check_state != 0) return kRecoveryEntryUnchecked;
  return kRecovering;
}

Result<std::shared_ptr<PoolEntry>> pool_open_entry(std::map<std::string, std::shared_ptr<PoolEntry>>& pool,
                                                   const std::string& key) {
  auto it = pool.find(key);
  // An entry marked as closing is still in the map but counts as not open, so no new user gets it
  // while its close is pending.
  if (it == pool.end() || it->second->closing->load()) return db_not_open_error();
  return it->second;
}

namespace {
// The pointer leads into the map, so it is good only while the lease mutex is held.
const LeaseEntry* find_lease(std::map<std::string, LeaseEntry>& leases, const std::string& key) {
  auto it = leases.find(key);
  return it == leases.end() ? nullptr : &it->second;
}

// Poison is tested before the connection is looked at. An empty slot gives the caller's error,
// because the reason differs between a held and a pooled connection.
Result<ConnectionSlot::Guard> usable(ConnectionSlot::Guard g, const char* empty_error) {
  if (g.poisoned()) return poisoned_lock_error();
  if (!g.connection().has_value()) return Status::Error(empty_error);
  return Result<ConnectionSlot::Guard>(std::move(g));
}

// The read gate for the notebook: the lease's held connection in `keep`, or the open entry.
Status read_gate(NoteDbPool& pool, const std::string& notebook_path, const std::optional<std::string>& token,
                 SlotRef& keep, std::shared_ptr<PoolEntry>& entry) {
  QM_ASSIGN_OR_RETURN(std::string key, notebook_key(notebook_path));
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return poisoned_lock_error();
  ReadGateOutcome gate;
  {
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) return poisoned_lock_error();
    // The outcome is kept by value, including the held slot, so the lease mutex can be released
    // before it is used.
    gate = lease_read_gate(find_lease(**lease_map, key), token);
  }
  if (gate.kind == ReadGateOutcome::Kind::kRefused) return Status::Error(gate.code);
  if (gate.kind == ReadGateOutcome::Kind::kHeld) {
    keep = gate.held;
    return Status::Ok();
  }
  // The pool mutex is still held here, so the entry cannot be removed between the gate and the
  // lookup.
  QM_ASSIGN_OR_RETURN(entry, pool_open_entry(**pool_map, key));
  return Status::Ok();
}
}  // namespace

Result<ConnectionSlot::Guard> acquire_read_slot(NoteDbPool& pool, const std::string& notebook_path,
                                                const std::optional<std::string>& token, SlotRef& keep) {
  std::shared_ptr<PoolEntry> entry;
  QM_TRY(read_gate(pool, notebook_path, token, keep, entry));
  if (keep) return usable(keep->lock(), kPreserving);

  const std::vector<SlotRef>& readers = entry->readers;
  const std::size_t n = readers.size();
  if (n == 0) return db_not_open_error();
  // Rotates the starting point so that reads spread over the connections. With 3 readers and a
  // counter of 7, start is 1 and the slots are tried in the order 1, 2, 0.
  const std::size_t start = entry->next_reader->fetch_add(1) % n;
  for (std::size_t i = 0; i < n; ++i) {
    const SlotRef& slot = readers[(start + i) % n];
    auto g = slot->try_lock();
    if (!g || g->poisoned()) continue;  // busy, or poisoned: pass over
    // The local entry reference ends with this function, so the caller must hold the slot itself.
    keep = slot;
    return usable(std::move(*g), kDbNotOpen);
  }
  // No slot could be taken at once, so this waits for the starting one; if that one is poisoned,
  // the call returns the poison error.
  keep = readers[start];
  return usable(keep->lock(), kDbNotOpen);
}

// Never waits for a slot and carries no token, so a leased notebook gives none. Unlike
// acquire_read_slot it passes over empty slots and leaves the rotation counter alone.
std::optional<ConnectionSlot::Guard> try_acquire_spare_reader(NoteDbPool& pool, const std::string& notebook_path,
                                                              SlotRef& keep) {
  std::shared_ptr<PoolEntry> entry;
  SlotRef held;
  if (!read_gate(pool, notebook_path, std::nullopt, held, entry).ok() || held) return std::nullopt;
  for (const SlotRef& slot : entry->readers) {
    auto g = slot->try_lock();
    if (!g || g->poisoned() || !g->connection().has_value()) continue;
    keep = slot;
    return std::move(*g);
  }
  return std::nullopt;
}

// Opens an extra connection that is not part of the pool and belongs to the caller. Any refusal,
// missing detail or failed open gives none.
std::optional<Connection> open_helper_reader(NoteDbPool& pool, const std::string& notebook_path) {
  std::shared_ptr<PoolEntry> entry;
  SlotRef held;
  if (!read_gate(pool, notebook_path, std::nullopt, held, entry).ok() || held) return std::nullopt;
  if (entry->db_path.empty() || !entry->file) return std::nullopt;
  const std::string& db_path = entry->db_path;
  const os::FileIdentity& file = *entry->file;
  // The file is the entry's when the path leads to it both before and after the open.
  auto before = os::file_identity(db_path);
  if (!before || !(*before == file)) return std::nullopt;
  auto c = open_notes_db_reader(db_path, key_text(entry->key_hex));
  if (!c.ok()) return std::nullopt;
  auto after = os::file_identity(db_path);
  if (!after || !(*after == file)) return std::nullopt;
  return std::move(*c);
}

Result<ConnectionSlot::Guard> acquire_write_slot(NoteDbPool& pool, const std::string& notebook_path,
                                                 const std::optional<std::string>& token, SlotRef& keep) {
  QM_ASSIGN_OR_RETURN(std::string key, notebook_key(notebook_path));
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return poisoned_lock_error();
    {
      auto lease_map = pool.lease->lock();
      if (!lease_map.ok()) return poisoned_lock_error();
      const LeaseEntry* lease = find_lease(**lease_map, key);
      if (!lease_permits_write(lease, token)) return Status::Error(lease_refusal_code(lease, token));
    }
    QM_ASSIGN_OR_RETURN(auto entry, pool_open_entry(**pool_map, key));
    // Copying the reference lets both maps be released before the wait below, which may last as
    // long as another write.
    keep = entry->writer;
  }
  return usable(keep->lock(), kDbNotOpen);
}

// Inserts or replaces under the same gate as a write. When refused, the existing entry stays and
// the new one is dropped.
Status pool_insert_entry(NoteDbPool& pool, const std::string& notebook_path, std::shared_ptr<PoolEntry> entry,
                         const std::optional<std::string>& token) {
  QM_ASSIGN_OR_RETURN(std::string key, notebook_key(notebook_path));
  std::shared_ptr<PoolEntry> replaced;  // dropped after the maps are released
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return poisoned_lock_error();
    auto lease_map = pool.lease->lock();
    if (!lease_map.ok()) return poisoned_lock_error();
    const LeaseEntry* lease = find_lease(**lease_map, key);
    if (!lease_permits_write(lease, token)) return Status::Error(lease_refusal_code(lease, token));
    auto& slot = (**pool_map)[key];
    // The old entry is moved out so that closing its connections, which can be slow, does not
    // happen under the two mutexes.
    replaced = std::exchange(slot, std::move(entry));
  }
  return Status::Ok();
}

}  // namespace quillmar::db
