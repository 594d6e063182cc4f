/*
 * Keeps the running preserve sessions in one process-wide map, keyed by session id and guarded by
 * a single mutex. A session is inserted, later gets its staging folder attached, and is finally
 * removed, which hands it to the caller. In between, the other calls look it up by id, change or
 * copy it under the mutex and return, so no reference into the map is returned. A session starts
 * active, and the abort calls here move it to an abort state only from there, so the first reason
 * stays.
 */
#include "quillmar/preserve/session_registry.h"

#include <map>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/text.h"

namespace quillmar::preserve {
namespace {

// A plain mutex: a holder that failed leaves nothing half-changed that a later
// operation could not use, so poisoning is never reported.
struct Registry {
  Mutex mu;
  std::map<std::string, PreserveSession, std::less<>> sessions GUARDED_BY(mu);
};

// The function-local static is built once, on first use, even when several threads arrive
// together.
Registry& registry() {
  static Registry r;
  return r;
}

// Runs `fn` on the session under the registry mutex; false when the id is unknown.
template <class F>
bool with_session(const std::string& id, F&& fn) {
  Registry& r = registry();
  MutexLock l(r.mu);
  auto it = r.sessions.find(id);
  if (it == r.sessions.end()) return false;
  fn(it->second);
  return true;
}

// The components of `path` split at "/", empty ones dropped, with a mark for a rooted path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The first element tells rooted from relative paths: "/a//b/" gives "/", "a", "b", while "a/b"
  // gives an empty mark, "a", "b". The views point into the argument, which must outlive them.
  out.emplace_back(path.starts_with('/') ? "/" : "");
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// An active session has no abort reason. There is no default label, so a compiler can warn when a
// new state is not handled.
std::string_view abort_reason(SessionState state) {
  switch (state) {
    case SessionState::kAbortedLocked:
      return "aborted-locked";
    case SessionState::kLeaseLost:
      return "lease-lost";
    case SessionState::kHeartbeatStale:
      return "heartbeat-stale";
    case SessionState::kSessionTooLong:
      return "session-too-long";
    case SessionState::kActive:
      break;
  }
  return "";
}

// A wall clock before the epoch reads as 0. The monotonic reading is passed on unchanged.
ClockReading read_clock() {
  const os::Clock& c = os::clock();
  const std::int64_t wall = c.wall_millis();
  return {wall < 0 ? 0 : wall, c.mono_nanos()};
}

std::string random_hex_id() { return os::random_hex(16); }

std::string path_with_suffix(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }

// Both last-beat times start equal to the creation times, so a new session counts as having just
// beaten. An existing session with the same id is replaced.
void preserve_session_insert(const std::string& session_id, const records::NotebookRef& source,
                             const std::string& dest_notebook_id, bool dest_encrypted, const std::string& lease_token,
                             ClockReading created, std::set<std::string> holders) {
  PreserveSession s;
  s.session_id = session_id;
  s.source = source;
  s.dest_notebook_id = dest_notebook_id;
  s.dest_encrypted = dest_encrypted;
  s.lease_token = lease_token;
  s.clock.created_ms = s.clock.last_beat_ms = created.wall_ms;
  s.clock.created_at = s.clock.last_beat_at = created.mono_nanos;
  s.holders = std::move(holders);
  Registry& r = registry();
  MutexLock l(r.mu);
  r.sessions.insert_or_assign(session_id, std::move(s));
}

// The map node is taken out whole, so the session is moved to the caller rather than copied, and a
// second removal of the same id returns nothing.
std::optional<PreserveSession> preserve_session_remove(const std::string& session_id) {
  Registry& r = registry();
  MutexLock l(r.mu);
  auto node = r.sessions.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The copy is made under the mutex and is detached from the map: later changes to the session do
// not show in it.
Result<PreserveSession> preserve_session_snapshot(const std::string& session_id) {
  std::optional<PreserveSession> copy;
  if (!with_session(session_id, [&](PreserveSession& s) { copy = s; })) return Status::Error(kSessionNotFound);
  return std::move(*copy);
}

// The staging folder must be a sibling of the source notebook: for a source "/v/Notes", "/v/x"
// passes and "/v/sub/x" does not. Nothing in the session changes unless this check passes.
Status preserve_session_attach_staging_core(const std::string& session_id, const std::string& staging_path,
                                            const std::optional<std::string>& device_install_id,
                                            const std::optional<std::string>& direction,
                                            const std::optional<std::string>& source_fingerprint) {
  auto source = preserve_session_source_path(session_id);
  if (!source) return Status::Error(kSessionNotFound);
  // The parents are resolved outside the lock (file-system work); on Linux names differ
  // by case, so only the canonical forms are compared, exactly.
  auto staging_parent = records::parent_if_any(staging_path);
  auto source_parent = records::parent_if_any(*source);
  if (!staging_parent || !source_parent) return Status::Error(kStagingOutsideVault);
  auto a = os::canonicalize_lenient(*staging_parent);
  auto b = os::canonicalize_lenient(*source_parent);
  if (!a.ok() || !b.ok() || *a != *b) return Status::Error(kStagingOutsideVault);
  // The mutex was free while the paths were resolved, so the session may have been removed
  // meanwhile and has to be looked up again.
  if (!with_session(session_id, [&](PreserveSession& s) {
        s.staging_path = staging_path;
        // An empty install id is stored as none, so readers have one form of absence to handle.
        s.device_install_id = device_install_id && !device_install_id->empty() ? device_install_id : std::nullopt;
        s.direction = direction;
        s.source_fingerprint = source_fingerprint;
        // The time of the last heartbeat write is forgotten, so it does not carry over to the
        // newly attached folder.
        s.clock.last_heartbeat_write_at.reset();
      })) {
    return Status::Error(kSessionNotFound);
  }
  return Status::Ok();
}

std::optional<std::string> preserve_session_source_path(const std::string& session_id) {
  std::optional<std::string> path;
  with_session(session_id, [&](PreserveSession& s) { path = s.source.notebook_path; });
  return path;
}

// An unknown session and a session with no staging folder yet are separate errors.
Result<std::string> preserve_session_staging_path(const std::string& session_id) {
  std::optional<std::string> path;
  if (!with_session(session_id, [&](PreserveSession& s) { path = s.staging_path; }))
    return Status::Error(kSessionNotFound);
  if (!path) return Status::Error(kStagingNotRegistered);
  return std::move(*path);
}

void preserve_session_retire_heartbeat(const std::string& session_id) {
  with_session(session_id, [](PreserveSession& s) { s.heartbeat_retired = true; });
}

// The flag is set and the path read under one lock, so no other change falls between them. A
// session without a staging folder still succeeds, with no path.
Result<std::optional<std::string>> preserve_session_retire_heartbeat_dir(const std::string& session_id) {
  std::optional<std::string> dir;
  if (!with_session(session_id, [&](PreserveSession& s) {
        s.heartbeat_retired = true;
        dir = s.staging_path;
      })) {
    return Status::Error(kSessionNotFound);
  }
  return dir;
}

void preserve_session_request_finalize_cancel(const std::string& session_id) {
  with_session(session_id, [](PreserveSession& s) { s.finalize_cancel_requested = true; });
}

// Compares by components, so doubled or trailing slashes do not hide a match. Links, "." and ".."
// are not resolved.
bool preserve_staging_in_use(const std::string& path) {
  const auto wanted = components(path);
  Registry& r = registry();
  MutexLock l(r.mu);
  for (const auto& [id, s] : r.sessions) {
    if (s.staging_path && components(*s.staging_path) == wanted) return true;
  }
  return false;
}

bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Returns the state in force afterwards, which may not be the reason passed in: a session already
// at kLeaseLost stays there when kHeartbeatStale is reported, and kLeaseLost is returned. An
// unknown id gives nothing.
std::optional<SessionState> preserve_session_record_abort(const std::string& session_id, SessionState reason) {
  std::optional<SessionState> now;
  with_session(session_id, [&](PreserveSession& s) {
    if (s.state == SessionState::kActive) s.state = reason;
    now = s.state;
  });
  return now;
}

// The callback runs with the registry mutex held, so it must not call back into this registry, and
// it must not keep the reference after returning.
bool with_preserve_session(const std::string& session_id, const std::function<void(PreserveSession&)>& fn) {
  return with_session(session_id, fn);
}

void for_each_preserve_session(const std::function<void(const PreserveSession&)>& fn) {
  Registry& r = registry();
  MutexLock l(r.mu);
  for (const auto& [id, s] : r.sessions) fn(s);
}

// The count includes sessions that had already aborted, whose state is left alone. A session is
// counted once even if both its source and its destination match.
std::size_t mark_preserve_sessions_of_notebook(const std::string& notebook_id) {
  std::size_t involved = 0;
  Registry& r = registry();
  MutexLock l(r.mu);
  for (auto& [id, s] : r.sessions) {
    if (s.source.notebook_id != notebook_id && s.dest_notebook_id != notebook_id) continue;
    ++involved;
    if (s.state == SessionState::kActive) s.state = SessionState::kAbortedLocked;
  }
  return involved;
}

}  // namespace quillmar::preserve
