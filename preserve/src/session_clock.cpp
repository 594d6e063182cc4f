/*
 * Keeps a preserve session's clock and decides when the session has to be aborted. Beats and phase
 * changes work on the session under the registry mutex and only prepare a copy of the heartbeat,
 * so that no file is written under it. The state check adds the keys and the lease to the time
 * limits and stores the reason it finds. While a finalize waits, its hooks repeat that check in
 * short slices, so a cancel or an abort ends the wait early.
 */
#include "quillmar/preserve/session_clock.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/clock.h"
#include "quillmar/preserve/heartbeat_file.h"
#include "quillmar/records/events.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::preserve {
namespace {

// Bounds how long a wait goes on before it notices a cancel or an abort.
constexpr std::int64_t kSleepSliceMs = 100;

// Over `limit` on the wall clock (a negative difference never counts) or on the
// monotonic one.
bool past(std::int64_t since_wall_ms, std::int64_t since_mono, SessionNow now, std::int64_t limit) {
  // Either clock is enough, so a wall clock that was set back cannot hide a gap the monotonic one
  // shows. The limit itself is still allowed: with 1000, a difference of 1000 passes and 1001 does
  // not.
  if (now.wall_ms - since_wall_ms > limit) return true;
  auto mono = elapsed_mono_ms(since_mono, now.mono_nanos);
  return mono && *mono > limit;
}

// Copies everything the file needs, so the write does not touch the session after the mutex is
// released.
records::HeartbeatFile heartbeat_of(const PreserveSession& s) {
  records::HeartbeatFile f;
  f.v = 1;
  f.session_id = s.session_id;
  f.created_at_utc_ms = s.clock.created_ms;
  f.last_beat_utc_ms = s.clock.last_beat_ms;
  f.seq = s.clock.seq;
  f.phase = s.phase;
  f.device_install_id = s.device_install_id;
  f.direction = s.direction;
  f.source_fingerprint = s.source_fingerprint;
  return f;
}

std::string reason_text(SessionState state) { return std::string(abort_reason(state)); }

// Stores `reason` and answers the reason the session now holds.
std::string store_abort(const std::string& session_id, SessionState reason) {
  return reason_text(preserve_session_record_abort(session_id, reason).value_or(reason));
}

// A beat under the registry mutex: an abort is stored and answered as its text.
std::optional<std::string> beat_locked(PreserveSession& s, SessionNow now, bool& due) {
  BeatOutcome beat = preserve_clock_beat(s.clock, now);
  if (beat.abort) {
    s.state = *beat.abort;
    return reason_text(s.state);
  }
  due = beat.file_due;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> elapsed_mono_ms(std::int64_t then_nanos, std::int64_t now_nanos) {
  // A reading older than the start has no meaningful distance, so callers get nothing instead of a
  // negative number. Part milliseconds are cut off.
  if (now_nanos < then_nanos) return std::nullopt;
  return (now_nanos - then_nanos) / kNanosPerMs;
}

bool clock_is_stale(const SessionClock& clock, SessionNow now) {
  return past(clock.last_beat_ms, clock.last_beat_at, now, kStaleAfterMs);
}

bool clock_is_too_long(const SessionClock& clock, SessionNow now) {
  return past(clock.created_ms, clock.created_at, now, kTooLongAfterMs);
}

// Both limits are tested against the old values before anything is updated. Otherwise a late beat
// would refresh the clock first and revive a session that had already gone stale.
BeatOutcome preserve_clock_beat(SessionClock& clock, SessionNow now) {
  if (clock_is_stale(clock, now)) return {SessionState::kHeartbeatStale, false};
  if (clock_is_too_long(clock, now)) return {SessionState::kSessionTooLong, false};
  // The wall time never moves backwards: with 5000 stored and a reading of 4000, 5000 stays.
  clock.last_beat_ms = std::max(clock.last_beat_ms, now.wall_ms);
  clock.last_beat_at = now.mono_nanos;
  ++clock.seq;
  // The file is due at the first beat and then once the interval has passed since the last noted
  // write. A monotonic reading before that write makes it not due.
  bool due = true;
  if (clock.last_heartbeat_write_at) {
    auto since = elapsed_mono_ms(*clock.last_heartbeat_write_at, now.mono_nanos);
    due = since && *since >= kHeartbeatFileEveryMs;
  }
  return {std::nullopt, due};
}

Status preserve_session_heartbeat_core(const std::string& session_id, SessionNow now) {
  std::optional<std::string> refusal;
  std::optional<HeartbeatWrite> write;
  if (!with_preserve_session(session_id, [&](PreserveSession& s) {
        if (s.state != SessionState::kActive) {
          refusal = reason_text(s.state);
          return;
        }
        bool due = false;
        refusal = beat_locked(s, now, due);
        // The beat has already counted at this point. Without a due write or a staging folder the
        // call still succeeds; it just leaves the file alone.
        if (refusal || !due || s.heartbeat_retired || !s.staging_path) return;
        // Noted before the write happens, so a second beat arriving meanwhile does not write as
        // well. After a failed write, the next try comes with a later due beat.
        s.clock.last_heartbeat_write_at = now.mono_nanos;
        write = HeartbeatWrite{*s.staging_path, heartbeat_of(s)};
      })) {
    return Status::Error(kSessionNotFound);
  }
  if (refusal) return Status::Error(*refusal);
  // Runs after the mutex is released, so a slow disk does not hold up other users of the registry.
  if (write) return write_heartbeat_file(write->staging_path, write->file);
  return Status::Ok();
}

Status preserve_session_heartbeat_blocking(const std::string& session_id) {
  return preserve_session_heartbeat_core(session_id, read_clock());
}

// A phase change is also a beat and raises `seq`, but it ignores the file interval: each accepted
// change yields a write. The caller receives that write and has to carry it out.
Result<HeartbeatWrite> preserve_session_set_phase_core(const std::string& session_id, SessionNow now,
                                                       const std::string& phase) {
  std::optional<std::string> refusal;
  std::optional<HeartbeatWrite> write;
  if (!with_preserve_session(session_id, [&](PreserveSession& s) {
        if (s.state != SessionState::kActive) {
          refusal = reason_text(s.state);
        } else if (s.heartbeat_retired) {
          refusal = "heartbeat_retired";
        } else if (!s.staging_path) {
          refusal = kStagingNotRegistered;
        } else {
          bool due = false;
          // The beat comes before the phase is stored, so a session that turns out stale keeps its
          // old phase.
          refusal = beat_locked(s, now, due);
          if (refusal) return;
          s.phase = phase;
          s.clock.last_heartbeat_write_at = now.mono_nanos;
          write = HeartbeatWrite{*s.staging_path, heartbeat_of(s)};
        }
      })) {
    return Status::Error(kSessionNotFound);
  }
  if (refusal) return Status::Error(*refusal);
  // `write` is set on the one path that leaves `refusal` empty, so it holds a value here.
  return std::move(*write);
}

// Answers nothing while the session may go on, otherwise the reason to stop. Keys come first, then
// the lease, then the two time limits, and the first failure is stored in the session. It works on
// a snapshot and does not count as a beat.
std::optional<std::string> preserve_session_check_state(const std::string& session_id, SessionNow now,
                                                        const KeyStillRegistered& key_still_registered,
                                                        const LeaseStillHeld& lease_still_held) {
  auto snap = preserve_session_snapshot(session_id);
  if (!snap.ok()) return snap.status().message();
  const PreserveSession& s = *snap;
  if (s.state != SessionState::kActive) return reason_text(s.state);
  std::vector<const std::string*> needed;
  if (s.source.encrypted) needed.push_back(&s.source.notebook_id);
  if (s.dest_encrypted) needed.push_back(&s.dest_notebook_id);
  for (const std::string* id : needed) {
    if (!key_still_registered(*id)) return store_abort(session_id, SessionState::kAbortedLocked);
  }
  if (!lease_still_held(s.source.notebook_path, s.lease_token))
    return store_abort(session_id, SessionState::kLeaseLost);
  if (clock_is_stale(s.clock, now)) return store_abort(session_id, SessionState::kHeartbeatStale);
  if (clock_is_too_long(s.clock, now)) return store_abort(session_id, SessionState::kSessionTooLong);
  return std::nullopt;
}

bool key_still_registered(keys::NotebookKeyIndex& index, const std::string& notebook_id) {
  return keys::notebook_key_registered(index, notebook_id);
}

bool lock_map_entry_equals(db::LeaseMap& map, const std::string& key, const std::string& token) {
  auto leases = map.lock();
  // A lease map that cannot be locked counts as a lost lease.
  if (!leases.ok()) return false;
  auto it = (*leases)->find(key);
  return it != (*leases)->end() && std::to_string(it->second.token) == token;
}

bool lease_still_held(db::NoteDbPool& pool, const std::string& notebook_path, const std::string& token) {
  auto key = db::notebook_key(notebook_path);
  return key.ok() && lock_map_entry_equals(*pool.lease, *key, token);
}

// A lighter check than preserve_session_check_state: it looks at the state and the keys only and
// stores no abort in the session.
std::optional<std::string> preserve_heartbeat_watchdog(const std::string& session_id, keys::NotebookKeyIndex& index,
                                                       const std::string& notebook_id,
                                                       const std::optional<std::string>& second_notebook_id) {
  auto snap = preserve_session_snapshot(session_id);
  if (!snap.ok()) return snap.status().message();
  if (snap->state != SessionState::kActive) return reason_text(snap->state);
  // Both keys are looked up under one lock, so the answer reflects a single moment.
  auto keys = index.state.lock();
  if (!keys.ok()) return std::string(db::kPoisonedLock);
  const auto& entries = (*keys)->entries;
  if (entries.count(notebook_id) == 0) return std::string("aborted-locked");
  if (second_notebook_id && entries.count(*second_notebook_id) == 0) return std::string("aborted-locked");
  return std::nullopt;
}

std::uint64_t FinalizeWaitHooks::elapsed_ms() const {
  auto ms = elapsed_mono_ms(start_, os::clock().mono_nanos());
  return ms ? static_cast<std::uint64_t>(*ms) : 0;
}

FinalizePoll FinalizeWaitHooks::poll() const {
  // A requested cancel wins over an abort, and then the state check does not run at all. For a
  // session that is gone this stays false, and the state check reports the missing session.
  bool cancel = false;
  (void)with_preserve_session(session_id_, [&](PreserveSession& s) { cancel = s.finalize_cancel_requested; });
  if (cancel) return {FinalizePoll::Kind::kCancelled, {}};
  auto reason = preserve_session_check_state(
      session_id_, read_clock(), [this](const std::string& id) { return key_still_registered(index_, id); },
      [this](const std::string& path, const std::string& token) { return lease_still_held(pool_, path, token); });
  if (reason) return {FinalizePoll::Kind::kAborted, std::move(*reason)};
  return {};
}

void FinalizeWaitHooks::sleep(std::chrono::milliseconds duration) const {
  wait_until(os::clock().mono_nanos() + duration.count() * kNanosPerMs);
}

// Counted from `start_`, not from now: 500 ends the wait 500 ms after the start, or at once if
// that has passed.
void FinalizeWaitHooks::sleep_until(std::uint64_t elapsed) const {
  wait_until(start_ + static_cast<std::int64_t>(elapsed) * kNanosPerMs);
}

void FinalizeWaitHooks::wait_until(std::int64_t deadline) const {
  // A wait of 250 ms runs in slices of 100, 100 and 50 ms, with a poll before each. An early
  // return does not say why, so the caller has to poll again to learn the reason.
  for (std::int64_t now = os::clock().mono_nanos(); now < deadline; now = os::clock().mono_nanos()) {
    if (poll().kind != FinalizePoll::Kind::kContinue) return;
    sleep_until_mono(std::min(deadline, now + kSleepSliceMs * kNanosPerMs));
  }
}

void sleep_until_mono(std::int64_t deadline) {
  // An absolute deadline: a clock moved between reading it and waiting cannot push the
  // end of the wait further out.
  os::TimedCondition cond;
  // The predicate is never true, so a spurious wake-up does not end the wait; only the deadline
  // does.
  MutexLock lock(cond.mutex());
  (void)cond.wait_until(lock, deadline, [] { return false; });
}

void FinalizeWaitHooks::on_waiting(std::uint64_t limit_ms) const {
  records::FinalizeWaitingPayload payload{session_id_, elapsed_ms(), limit_ms};
  try {
    app_.emit_all(std::string(records::kPreserveFinalizeWaiting), json::to_text(payload));
  } catch (const std::exception&) {
    // A window that cannot be told changes nothing about the finalize.
  }
}

}  // namespace quillmar::preserve
