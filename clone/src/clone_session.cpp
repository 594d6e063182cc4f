/*
 * Keeps open clone sessions in one process-wide map keyed by id, and cleans up the temporary
 * database of a session that is given up. A caller takes a session out of the map to work on it
 * and inserts it again afterwards, so no second caller can find it meanwhile. Inserting stamps the
 * time that the sweep later compares with the idle limit. Closing connections and unlinking files
 * happen after the map's lock is released.
 */
#include "quillmar/clone/clone_session.h"

#include <map>
#include <utility>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::clone {
namespace {

Poisonable<std::map<std::string, CloneSession>>& registry() {
  static Poisonable<std::map<std::string, CloneSession>> sessions{"clone_session_registry"};
  return sessions;
}

}  // namespace

void insert_clone_session(const std::string& id, CloneSession session) {
  session.touched_at = os::clock().mono_nanos();
  CloneSession replaced;
  {
    auto map = registry().lock_ignoring_poison();
    auto [it, added] = map->try_emplace(id);
    if (!added) replaced = std::move(it->second);
    it->second = std::move(session);
  }
  // `replaced` closes here, outside the lock.
}

Result<CloneSession> take_clone_session(const std::string& id) {
  auto map = registry().lock_ignoring_poison();
  auto it = map->find(id);
  if (it == map->end()) return Status::NotFound(kSessionNotFound);
  CloneSession s = std::move(it->second);
  map->erase(it);
  return s;
}

void sweep_expired_clone_sessions() {
  const std::int64_t now = os::clock().mono_nanos();
  std::vector<CloneSession> expired;
  {
    auto map = registry().lock_ignoring_poison();
    for (auto it = map->begin(); it != map->end();) {
      // A stamp later than now counts as no idle time.
      if (now - it->second.touched_at > kCloneIdleLimitNanos) {
        expired.push_back(std::move(it->second));
        it = map->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) abort_clone_session(std::move(s));
}

void abort_clone_session(CloneSession session) {
  // The result is ignored because the connection closes and the files go whether or not a
  // transaction was open.
  if (session.conn.is_open()) (void)session.conn.exec("ROLLBACK");
  session.conn.close();
  (void)remove_db_sidecars(session.tmp_path);
}

Status remove_db_sidecars(const std::string& path) {
  // A name that does not exist is passed over, so a repeated call succeeds. The first failed
  // unlink ends the loop and leaves the later names untried.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    if (!os::exists(p)) continue;
    if (int err = os::unlink_errno(p); err != 0)
      return Status::Error("clone_tmp_cleanup_failed: " + os::error_text(err));
  }
  return Status::Ok();
}

}  // namespace quillmar::clone
