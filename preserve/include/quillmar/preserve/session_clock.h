#pragma once
// The session clock and health: the beat of the interface, the phase change, the health
// check that every later step runs, the waits of the finalize loop and the guard of the
// staging verification. Nothing runs on a timer; health is judged when one of these asks.
//
// A session is stale after more than 1,800,000 ms without a beat and too long after more
// than 86,400,000 ms since it began, on either clock (wall ms, or monotonic time when the
// monotonic reading has not gone back); a wall clock set back never counts, and staleness
// is tested first. The heartbeat file is due at the first beat after an attach and then
// every 300,000 ms of monotonic time. An abort reason, once stored, is what every later
// call answers.
// Thread safety: any thread; the registry mutex is never held across file work or another
// lock (the checks run their predicates on a snapshot).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"
namespace quillmar::keys {
struct NotebookKeyIndex;
}
namespace quillmar::shell {
class AppHandle;
}

namespace quillmar::preserve {

// Nanoseconds of the monotonic clock in a millisecond.
inline constexpr std::int64_t kNanosPerMs = 1000000;
inline constexpr std::int64_t kStaleAfterMs = 1800000;
inline constexpr std::int64_t kTooLongAfterMs = 86400000;
inline constexpr std::int64_t kHeartbeatFileEveryMs = 300000;

using SessionNow = ClockReading;

// Whole monotonic ms from `then` to `now`; none when `now` is earlier.
std::optional<std::int64_t> elapsed_mono_ms(std::int64_t then_nanos, std::int64_t now_nanos);
bool clock_is_stale(const SessionClock& clock, SessionNow now);
bool clock_is_too_long(const SessionClock& clock, SessionNow now);

struct BeatOutcome {
  std::optional<SessionState> abort;  // kHeartbeatStale or kSessionTooLong; the clock unchanged
  bool file_due = false;
};
// One beat: the stale and too-long tests, else `last_beat_ms` (never lowered), the beat
// instant and `seq` move on, and the due flag of the heartbeat file is told.
BeatOutcome preserve_clock_beat(SessionClock& clock, SessionNow now);

// A beat of the interface. Errors: "session_not_found", the stored reason, the reason this
// beat found (stored), or "heartbeat_write_failed: ..." when the due file could not be
// written (the session stays active; the next try is 300,000 ms later or after an attach).
Status preserve_session_heartbeat_core(const std::string& session_id, SessionNow now);
// The same with a reading of the process clock, for the blocking pool.
Status preserve_session_heartbeat_blocking(const std::string& session_id);

struct HeartbeatWrite {
  std::string staging_path;
  records::HeartbeatFile file;
};
// Sets the phase ("staging" or "committing"; the command checks the text) with a beat and
// answers the heartbeat file to write now. Errors: "session_not_found", the stored reason,
// "heartbeat_retired", "staging_not_registered", the reason the beat found (stored).
Result<HeartbeatWrite> preserve_session_set_phase_core(const std::string& session_id, SessionNow now,
                                                       const std::string& phase);

using KeyStillRegistered = std::function<bool(const std::string& notebook_id)>;
using LeaseStillHeld = std::function<bool(const std::string& notebook_path, const std::string& token)>;

// The health check, without a beat: none when healthy, else the reason (stored when this
// call found it; a reason stored meanwhile by another caller is answered instead). In
// order: "session_not_found", the stored reason, a needed key gone ("aborted-locked": the
// source's when it is encrypted, then the destination's), the lease ("lease-lost"),
// "heartbeat-stale", "session-too-long".
std::optional<std::string> preserve_session_check_state(const std::string& session_id, SessionNow now,
                                                        const KeyStillRegistered& key_still_registered,
                                                        const LeaseStillHeld& lease_still_held);

// The index holds an entry for exactly this id (a poisoned index holds none).
bool key_still_registered(keys::NotebookKeyIndex& index, const std::string& notebook_id);
// The map holds an entry under exactly `key` whose token, written in decimal (no sign, no
// leading zero), is `token` byte for byte; false for a poisoned map.
bool lock_map_entry_equals(db::LeaseMap& map, const std::string& key, const std::string& token);
// The lease map holds an entry under the notebook's key (db::notebook_key) whose token,
// written in decimal, is `token` byte for byte (a poisoned map holds none).
bool lease_still_held(db::NoteDbPool& pool, const std::string& notebook_path, const std::string& token);

// The verification guard: none to go on, else "session_not_found", the stored reason,
// "poisoned lock: another task failed inside" or "aborted-locked" (a key missing from
// the index; answered, not stored).
std::optional<std::string> preserve_heartbeat_watchdog(const std::string& session_id, keys::NotebookKeyIndex& index,
                                                       const std::string& notebook_id,
                                                       const std::optional<std::string>& second_notebook_id);

struct FinalizePoll {
  enum class Kind { kContinue, kCancelled, kAborted };
  Kind kind = Kind::kContinue;
  std::string reason;  // kAborted
};

// The waits of one finalize run, from the monotonic instant taken before its first rename.
// Used by the finalize's blocking thread only.
class FinalizeWaitHooks final {
 public:
  FinalizeWaitHooks(std::string session_id, shell::AppHandle& app, keys::NotebookKeyIndex& index, db::NoteDbPool& pool,
                    std::int64_t start_mono_nanos)
      : session_id_(std::move(session_id)), app_(app), index_(index), pool_(pool), start_(start_mono_nanos) {}

  // Whole ms of the process clock since the start (0 when it went back).
  std::uint64_t elapsed_ms() const;
  // Cancelled when a cancel was requested, Aborted with the reason of the health check
  // (an unknown session: "session_not_found"), else Continue.
  FinalizePoll poll() const;
  // Waits `duration` of the process clock in slices of at most 100 ms, polling before each;
  // anything but Continue ends it at once. A zero duration returns without polling.
  void sleep(std::chrono::milliseconds duration) const;
  // The same until `elapsed` ms after the start (at once when that has passed).
  void sleep_until(std::uint64_t elapsed) const;
  // "preserve-finalize-waiting" to every window with the elapsed time and `limit_ms`.
  void on_waiting(std::uint64_t limit_ms) const;

 private:
  std::string session_id_;
  shell::AppHandle& app_;
  keys::NotebookKeyIndex& index_;
  db::NoteDbPool& pool_;
  void wait_until(std::int64_t deadline_mono_nanos) const;
  std::int64_t start_;
};

// Sleeps until the process clock's monotonic reading reaches `deadline_mono_nanos`.
void sleep_until_mono(std::int64_t deadline_mono_nanos);

}  // namespace quillmar::preserve
