#pragma once
// The in-memory registry of preservation sessions: one record per session under one
// plain mutex, looked up by its id. Nothing here touches files; callers that judge a
// session work on a snapshot. An abort reason, once recorded, is never replaced.
// Thread safety: every operation from any thread, each under the registry mutex.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::preserve {

enum class SessionState : std::uint8_t {
  kAbortedLocked = 0,
  kLeaseLost = 1,
  kHeartbeatStale = 2,
  kSessionTooLong = 3,
  kActive = 4,
};

// The reason text of an aborted state; empty for kActive.
std::string_view abort_reason(SessionState state);

struct SessionClock {
  std::int64_t created_ms = 0;  // wall clock, ms since the Unix epoch (0 before it)
  std::int64_t created_at = 0;  // monotonic nanoseconds
  std::int64_t last_beat_ms = 0;
  std::int64_t last_beat_at = 0;
  std::uint64_t seq = 0;
  std::optional<std::int64_t> last_heartbeat_write_at;
};

// A reading of both clocks.
struct ClockReading {
  std::int64_t wall_ms = 0;
  std::int64_t mono_nanos = 0;
};
// The process clock now (wall ms clamped at 0).
ClockReading read_clock();

struct PreserveSession {
  std::string session_id;
  records::NotebookRef source;
  std::string dest_notebook_id;
  bool dest_encrypted = false;
  std::string lease_token;
  std::string phase = "staging";
  std::optional<std::string> staging_path;
  std::optional<std::string> device_install_id;
  std::optional<std::string> direction;
  std::optional<std::string> source_fingerprint;
  SessionClock clock;
  std::set<std::string> holders;
  std::set<std::string> acked;
  std::uint64_t staging_write_count = 0;
  std::optional<std::uint64_t> verified_write_count;
  bool heartbeat_retired = false;
  bool finalize_cancel_requested = false;
  SessionState state = SessionState::kActive;
};

inline constexpr const char* kSessionNotFound = "session_not_found";
inline constexpr const char* kStagingOutsideVault = "staging_outside_vault";
inline constexpr const char* kStagingNotRegistered = "staging_not_registered";

// A new session id: 32 lower-case hex digits from 16 random bytes.
std::string random_hex_id();
// `path` followed by `suffix` ("-wal", "-shm", "-journal").
std::string path_with_suffix(const std::string& path, std::string_view suffix);

// Adds the session (an entry under the same id is replaced): active, phase "staging".
void preserve_session_insert(const std::string& session_id, const records::NotebookRef& source,
                             const std::string& dest_notebook_id, bool dest_encrypted, const std::string& lease_token,
                             ClockReading created, std::set<std::string> holders);
std::optional<PreserveSession> preserve_session_remove(const std::string& session_id);
Result<PreserveSession> preserve_session_snapshot(const std::string& session_id);
// Binds the staging folder, which must sit in the same folder as the source notebook
// (compared as canonical paths, exactly); the next beat writes the heartbeat at once.
Status preserve_session_attach_staging_core(const std::string& session_id, const std::string& staging_path,
                                            const std::optional<std::string>& device_install_id,
                                            const std::optional<std::string>& direction,
                                            const std::optional<std::string>& source_fingerprint);
std::optional<std::string> preserve_session_source_path(const std::string& session_id);
// A copy of the session's staging folder; "session_not_found", "staging_not_registered".
Result<std::string> preserve_session_staging_path(const std::string& session_id);
void preserve_session_retire_heartbeat(const std::string& session_id);
Result<std::optional<std::string>> preserve_session_retire_heartbeat_dir(const std::string& session_id);
void preserve_session_request_finalize_cancel(const std::string& session_id);
// True when some session's staging folder is `path` (components compared exactly; "/"
// the only separator, repeated and trailing ones ignored).
bool preserve_staging_in_use(const std::string& path);
// Whether two path texts name the same path by their components, as above.
bool same_path_components(std::string_view a, std::string_view b);
// Records `reason` when the session exists and is still active; answers the state the
// session holds afterwards (an earlier reason wins), none for an unknown id.
std::optional<SessionState> preserve_session_record_abort(const std::string& session_id, SessionState reason);
// Runs `fn` on the session under the registry mutex (for the operations of the clock, the
// holds and the verification); false for an unknown id. `fn` must not block or lock.
bool with_preserve_session(const std::string& session_id, const std::function<void(PreserveSession&)>& fn);
// Runs `fn` on every session, in the registry's order, under one hold of the registry
// mutex, so the sessions seen form one picture. `fn` must not block or lock.
void for_each_preserve_session(const std::function<void(const PreserveSession&)>& fn);
// Marks every session whose source or destination is the notebook "aborted-locked"
// (a session that has a reason keeps it); answers how many sessions involve it.
std::size_t mark_preserve_sessions_of_notebook(const std::string& notebook_id);

}  // namespace quillmar::preserve
