// The session clock and health on the manual clock, with real staging folders, a real key
// index and a real lease map.
#include "quillmar/preserve/session_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "quillmar/keys/key_state.h"
#include "quillmar/platform/clock.h"
#include "quillmar/preserve/heartbeat_file.h"
#include "quillmar/preserve/staging_dirs.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Nanoseconds in a millisecond: the monotonic readings are in nanoseconds and the wall readings in
// milliseconds.
constexpr std::int64_t kMs = 1000000;

TEST(SessionClockBounds, Table) {
  // Readings relative to the creation (wall W, monotonic M); the last beat as given.
  constexpr std::int64_t W = 1700000000000;
  // Starting well above zero leaves room for the case in which the monotonic clock reads less than
  // at creation.
  constexpr std::int64_t M = 5000 * kMs;
  struct Case {
    std::string name;
    std::int64_t beat_wall, beat_mono_ms;  // last beat after creation
    std::int64_t now_wall, now_mono_nanos;
    std::optional<SessionState> abort;
  };
  // Both limits are inclusive and hold for each clock on its own: 1,800,000 ms since the last beat
  // and 86,400,000 ms since creation. Parts of a millisecond are dropped, so 999,999 ns more is
  // still within the limit. The age cases put the last beat at 86,399,000 ms: at 86,400,001 it is
  // only 1,001 ms old, so the age alone ends the session. When both limits are passed, the stale
  // beat is the reason given.
  const Case cases[] = {
      {"1,800,000 ms on both clocks", 0, 0, 1800000, 1800000 * kMs, std::nullopt},
      {"one more wall ms", 0, 0, 1800001, 1800000 * kMs, SessionState::kHeartbeatStale},
      {"one more monotonic ms", 0, 0, 1800000, 1800001 * kMs, SessionState::kHeartbeatStale},
      {"a part of a ms more", 0, 0, 1800000, 1800000 * kMs + kMs - 1, std::nullopt},
      {"wall set back an hour", 0, 0, -3600000, 2000 * kMs, std::nullopt},
      {"wall set forward", 0, 0, 1800001, 3000 * kMs, SessionState::kHeartbeatStale},
      {"monotonic went back", 0, 0, 1000, -kMs, std::nullopt},
      {"86,400,000 ms after begin", 86399000, 86399000, 86400000, 86400000 * kMs, std::nullopt},
      {"one more wall ms of age", 86399000, 86399000, 86400001, 86400000 * kMs, SessionState::kSessionTooLong},
      {"one more monotonic ms of age", 86399000, 86399000, 86400000, 86400001 * kMs, SessionState::kSessionTooLong},
      {"stale and too old", 0, 0, 86400001, 86400001 * kMs, SessionState::kHeartbeatStale},
  };
  for (const Case& c : cases) {
    // The values are the wall and monotonic time of creation, the same pair for the last beat, a
    // sequence number of 7 and no heartbeat file written yet.
    SessionClock clock{W, M, W + c.beat_wall, M + c.beat_mono_ms * kMs, 7, std::nullopt};
    const SessionClock before = clock;
    BeatOutcome out = preserve_clock_beat(clock, {W + c.now_wall, M + c.now_mono_nanos});
    EXPECT_EQ(out.abort, c.abort) << c.name;
    // A beat that aborts must leave the clock as it was, so that it does not pass for a sign of
    // life.
    if (c.abort) {
      EXPECT_EQ(clock.seq, before.seq) << c.name;
      EXPECT_EQ(clock.last_beat_ms, before.last_beat_ms) << c.name;
    } else {
      EXPECT_EQ(clock.seq, 8u) << c.name;
      // The wall time of the last beat never goes down: with the clock set back an hour it stays
      // at W, while the sequence number still rises.
      EXPECT_EQ(clock.last_beat_ms, std::max(before.last_beat_ms, W + c.now_wall)) << c.name;
      // The monotonic reading is taken as it is, even when it is a millisecond lower than before.
      EXPECT_EQ(clock.last_beat_at, M + c.now_mono_nanos) << c.name;
    }
  }
}

TEST(SessionClockBounds, HeartbeatFileDue) {
  struct Case {
    std::optional<std::int64_t> written_ms;
    std::int64_t now_ms;
    bool due;
  };
  // With no write yet the file is due at once, and then again at exactly 300,000 ms. A reading
  // from before the last write, 10 against 20, is not due.
  const Case cases[] = {
      {std::nullopt, 10, true},
      {0, 299999, false},
      {0, 300000, true},
      {20, 10, false},
  };
  for (const Case& c : cases) {
    SessionClock clock;
    if (c.written_ms) clock.last_heartbeat_write_at = *c.written_ms * kMs;
    EXPECT_EQ(preserve_clock_beat(clock, {0, c.now_ms * kMs}).file_due, c.due) << c.now_ms;
  }
}

// A session whose source is Vault/Source, with a manual process clock.
struct Session : ::testing::Test {
  Session() {
    // The code under test reads the process-wide clock, so the manual one has to be in place
    // before a session begins.
    os::set_clock(&clock);
    fs::create_directories(tmp / "Vault" / "Source");
  }
  ~Session() override {
    // Sessions are kept outside the fixture and would leak into the next test. The result is
    // ignored because a test may have removed its session already.
    for (const auto& id : ids) (void)preserve_session_remove(id);
    // The process clock points to a member of this fixture, so it must be reset before that member
    // is destroyed.
    os::set_clock(nullptr);
  }
  // The default token "7" fits the lease(7) that the later fixtures set up.
  std::string begin(bool source_encrypted = false, bool dest_encrypted = false, const std::string& token = "7") {
    std::string id = random_hex_id();
    preserve_session_insert(id, {source.string(), "src", source_encrypted}, "dst", dest_encrypted, token, read_clock(),
                            {"main"});
    ids.push_back(id);
    return id;
  }
  std::string attach(const std::string& id) {
    // The folder name is fixed, so sessions of one test share it, and a repeated attach finds the
    // folder already there.
    const fs::path dir = tmp / "Vault" / ".pvstage_dst_1700000000000.tmp";
    if (!fs::exists(dir)) {
      EXPECT_TRUE(create_marked_staging_dir(dir.string()).ok());
    }
    EXPECT_TRUE(preserve_session_attach_staging_core(id, dir.string(), std::string("dev"), {}, {}).ok());
    return dir.string();
  }
  void advance_ms(std::int64_t ms) { clock.advance(milliseconds(ms)); }
  // Returns a copy as of now; the session must exist, since the optional is used unchecked.
  PreserveSession snap(const std::string& id) { return *preserve_session_snapshot(id); }

  os::ManualClock clock;
  quillmar::testing::TempDir tmp;
  // Built from `tmp`, so it has to be declared after it.
  fs::path source = tmp / "Vault" / "Source";
  std::vector<std::string> ids;
};

TEST_F(Session, BeatsWriteTheHeartbeatFileWhenDue) {
  const std::string id = begin();
  advance_ms(1000);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());  // nothing attached: no file
  const std::string dir = attach(id);
  advance_ms(1000);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  auto file = read_heartbeat_file(dir);
  ASSERT_TRUE(file);
  // The beat without a folder counted as the first, so the first file carries 2.
  EXPECT_EQ(file->seq, 2u);
  EXPECT_EQ(file->device_install_id, "dev");
  EXPECT_EQ(file->last_beat_utc_ms, snap(id).clock.last_beat_ms);
  // With the file deleted, its return is the sign that a beat has written it again.
  fs::remove(dir + "/.pvheartbeat");
  // One millisecond short of the 300,000 since the last write: the beat counts as the third but
  // leaves no file. The next millisecond makes the file due, and it carries 4.
  advance_ms(299999);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  EXPECT_FALSE(read_heartbeat_file(dir));
  advance_ms(1);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  EXPECT_EQ(read_heartbeat_file(dir)->seq, 4u);
  // A new attach makes the next beat write at once.
  fs::remove(dir + "/.pvheartbeat");
  attach(id);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  EXPECT_EQ(read_heartbeat_file(dir)->seq, 5u);
  // Set back an hour, the wall clock does not lower the beat time in the file.
  const std::int64_t last = snap(id).clock.last_beat_ms;
  // Only the wall clock is set back. The new attach that follows makes the next beat write, so
  // that the file shows the time.
  clock.set_wall_nanos(clock.wall_nanos() - 3600000 * kMs);
  attach(id);
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  EXPECT_EQ(read_heartbeat_file(dir)->last_beat_utc_ms, last);
  // Retired: beats go on without the file.
  preserve_session_retire_heartbeat(id);
  // Even a new attach, which otherwise makes the next beat write, does not bring the file back
  // after retirement.
  attach(id);
  fs::remove(dir + "/.pvheartbeat");
  ASSERT_TRUE(preserve_session_heartbeat_blocking(id).ok());
  EXPECT_FALSE(read_heartbeat_file(dir));
  // Seven beats in all, two of them without a file being due or allowed after the first: the count
  // goes on regardless of the file.
  EXPECT_EQ(snap(id).clock.seq, 7u);
}

TEST_F(Session, AFailedWriteIsReportedAndTriedAgainOnlyWhenDue) {
  const std::string id = begin();
  const std::string dir = attach(id);
  // Without its folder the heartbeat file cannot be created, which makes the write fail with a
  // real system error.
  fs::remove_all(dir);
  EXPECT_EQ(preserve_session_heartbeat_blocking(id).message(),
            "heartbeat_write_failed: No such file or directory (os error 2)");
  // A failed write is reported but does not end the session.
  EXPECT_EQ(snap(id).state, SessionState::kActive);
  // The failed attempt already counts as the last write, so the next beat skips the file and
  // succeeds although the folder is still gone.
  EXPECT_TRUE(preserve_session_heartbeat_blocking(id).ok());  // not due again yet
}

TEST_F(Session, AnAbortIsStoredAndAnsweredWithoutABeat) {
  const std::string id = begin();
  advance_ms(1800001);
  EXPECT_EQ(preserve_session_heartbeat_blocking(id).message(), "heartbeat-stale");
  const std::uint64_t seq = snap(id).clock.seq;
  // By now the session is also over its maximum age, but the reason stored first is the one
  // answered.
  advance_ms(86400000);
  EXPECT_EQ(preserve_session_heartbeat_blocking(id).message(), "heartbeat-stale");
  // Beats on an aborted session do not count.
  EXPECT_EQ(snap(id).clock.seq, seq);
  EXPECT_EQ(preserve_session_heartbeat_blocking("nope").message(), "session_not_found");
}

TEST_F(Session, SetPhase) {
  const std::string unattached = begin();
  const std::string retired = begin();
  attach(retired);
  preserve_session_retire_heartbeat(retired);
  const std::string aborted = begin();
  attach(aborted);
  // The abort is recorded directly, without its cause, to show that the stored state alone is
  // enough for the refusal.
  preserve_session_record_abort(aborted, SessionState::kLeaseLost);
  const std::string ok = begin();
  const std::string dir = attach(ok);
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"nope", "session_not_found"},
      {unattached, "staging_not_registered"},
      {retired, "heartbeat_retired"},
      {aborted, "lease-lost"},
  };
  // Each refusal comes from the state of the session itself; no time passes between setting it up
  // and the call.
  for (const Case& c : cases) {
    EXPECT_EQ(preserve_session_set_phase_core(c.id, read_clock(), "committing").status().message(), c.error);
  }
  // A refused change leaves the old phase in place.
  EXPECT_EQ(snap(unattached).phase, "staging");

  // A write just happened, yet a phase change writes the file again at once.
  ASSERT_TRUE(preserve_session_heartbeat_blocking(ok).ok());
  advance_ms(10);
  auto w = preserve_session_set_phase_core(ok, read_clock(), "committing");
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->staging_path, dir);
  EXPECT_EQ(w->file.phase, "committing");
  // The phase change counts as a beat: the one before it was 1, so the file carries 2.
  EXPECT_EQ(w->file.seq, 2u);
  EXPECT_EQ(snap(ok).phase, "committing");
  // The write time is set as soon as the content is handed out, before the file is written below.
  EXPECT_EQ(snap(ok).clock.last_heartbeat_write_at, clock.mono_nanos());
  // The call returns the path and the content, and here the test itself writes them to the folder.
  ASSERT_TRUE(write_heartbeat_file(w->staging_path, w->file).ok());
  EXPECT_EQ(read_heartbeat_file(dir)->phase, "committing");

  // A phase change is also judged by the clock: when it comes too late, it stores the abort and
  // keeps the earlier phase.
  advance_ms(1800001);
  EXPECT_EQ(preserve_session_set_phase_core(ok, read_clock(), "staging").status().message(), "heartbeat-stale");
  EXPECT_EQ(snap(ok).state, SessionState::kHeartbeatStale);
  EXPECT_EQ(snap(ok).phase, "committing");
}

// The real key index and lease map behind the check.
struct Health : Session {
  // The checks ask whether the id has an entry, so the content of the key does not matter here.
  void register_key(const std::string& id) { (*index.state.lock())->entries[id].key_hex = crypto::SecretBytes(32); }
  void lease(std::uint64_t token) {
    db::LeaseEntry e;
    e.kind = db::LeaseKind::kPreserve;
    e.token = token;
    // The entry is stored under the key derived from the source path, so a second call replaces
    // the first lease.
    auto leases = pool.lease->lock();
    (**leases)[*db::notebook_key(source.string())] = e;
  }
  // Passes the real key and lease lookups as callbacks, so the check runs against this fixture's
  // index and pool.
  std::optional<std::string> check(const std::string& id) {
    return preserve_session_check_state(
        id, read_clock(), [this](const std::string& nb) { return key_still_registered(index, nb); },
        [this](const std::string& path, const std::string& token) { return lease_still_held(pool, path, token); });
  }
  keys::NotebookKeyIndex index;
  db::NoteDbPool pool;
};

TEST_F(Health, ChecksInOrderAndStoresTheFirstReason) {
  struct Case {
    std::string name;
    bool source_enc, dest_enc;
    std::vector<std::string> keys;
    std::string token;
    std::int64_t advance;
    std::optional<std::string> reason;
  };
  // Cases with several causes show the order: keys first, then the lease, then the clock. "source
  // key gone" also has a wrong token and a stale beat, yet answers aborted-locked; "another lease"
  // is stale too and answers lease-lost. A key is needed only for a side that is encrypted.
  const Case cases[] = {
      {"healthy", true, true, {"src", "dst"}, "7", 0, std::nullopt},
      {"plain on both sides needs no key", false, false, {}, "7", 0, std::nullopt},
      {"source key gone", true, false, {"dst"}, "9", 1800001, "aborted-locked"},
      {"destination key gone", false, true, {"src"}, "9", 0, "aborted-locked"},
      {"another lease", true, true, {"src", "dst"}, "8", 1800001, "lease-lost"},
      {"stale", false, false, {}, "7", 1800001, "heartbeat-stale"},
  };
  lease(7);
  for (const Case& c : cases) {
    (*index.state.lock())->entries.clear();
    for (const auto& k : c.keys) register_key(k);
    const std::string id = begin(c.source_enc, c.dest_enc, c.token);
    // Time passes after the session has begun, so it ages the session's last beat.
    advance_ms(c.advance);
    const std::uint64_t seq = snap(id).clock.seq;
    EXPECT_EQ(check(id), c.reason) << c.name;
    // The state of a healthy session gives an empty reason, hence the empty string for the cases
    // without one.
    EXPECT_EQ(abort_reason(snap(id).state), c.reason.value_or("")) << c.name;
    // A check is not a beat: it may end the session but must not prolong it.
    EXPECT_EQ(snap(id).clock.seq, seq) << c.name;
    // The reason stays, even once the cause is gone.
    register_key("src");
    register_key("dst");
    EXPECT_EQ(check(id), c.reason) << c.name;
    // An unknown id is answered as such even while both keys are registered.
    EXPECT_EQ(check(id + "x"), "session_not_found");
  }
}

TEST_F(Health, TheLeaseTokenMatchesByteForByte) {
  lease(7);
  EXPECT_TRUE(lease_still_held(pool, source.string(), "7"));
  // The path is brought to a common form before the lookup, so another spelling of the same folder
  // finds the lease.
  EXPECT_TRUE(lease_still_held(pool, source.string() + "/./", "7"));  // the same folder
  // The token is compared as text and not read as a number, so "07" and "+7" do not pass for 7.
  for (const char* token : {"07", "+7", " 7", "7 ", "", "70"}) {
    EXPECT_FALSE(lease_still_held(pool, source.string(), token)) << '"' << token << '"';
  }
  EXPECT_FALSE(lease_still_held(pool, (tmp / "Vault" / "Other").string(), "7"));
  // The largest 64-bit value must come through as text without overflow or a change of sign.
  lease(18446744073709551615u);
  EXPECT_TRUE(lease_still_held(pool, source.string(), "18446744073709551615"));
  // When the lease map cannot be read, the lease counts as lost, even though the entry is still
  // there.
  pool.lease->poison();
  EXPECT_FALSE(lease_still_held(pool, source.string(), "18446744073709551615"));
}

TEST_F(Health, TheVerificationGuardAnswersWithoutStoring) {
  const std::string id = begin(true, true);
  register_key("src");
  // The destination is encrypted and its key is absent, but the guard looks only at the ids it is
  // given, and here there is no second one.
  EXPECT_EQ(preserve_heartbeat_watchdog(id, index, "src", std::nullopt), std::nullopt);
  EXPECT_EQ(preserve_heartbeat_watchdog(id, index, "src", std::string("dst")), "aborted-locked");
  // Unlike the full check, the guard leaves the session active after finding a missing key.
  EXPECT_EQ(snap(id).state, SessionState::kActive);
  advance_ms(1800001);  // the guard does not judge the clock
  EXPECT_EQ(preserve_heartbeat_watchdog(id, index, "src", std::nullopt), std::nullopt);
  EXPECT_EQ(preserve_heartbeat_watchdog("nope", index, "src", std::nullopt), "session_not_found");
  // An abort that is already stored is answered even though the guard itself would find no fault
  // with the keys.
  preserve_session_record_abort(id, SessionState::kSessionTooLong);
  EXPECT_EQ(preserve_heartbeat_watchdog(id, index, "src", std::nullopt), "session-too-long");
  // A new session is needed here, since the stored abort of the first would answer before the
  // index is read.
  const std::string other = begin();
  index.state.poison();
  EXPECT_EQ(preserve_heartbeat_watchdog(other, index, "src", std::nullopt),
            "poisoned lock: another task failed inside");
}

struct Waits : Health {
  // No states or commands are registered; the hooks need just the app, and the last test reads the
  // output.
  quillmar::testing::CommandHost host{[](shell::StateRegistry&) {}, [](shell::CommandTable&) {}};
  FinalizeWaitHooks hooks(const std::string& id) {
    // The start of the wait is the clock's reading now, so elapsed time counts from the making of
    // the hooks.
    return FinalizeWaitHooks(id, *host.app, index, pool, clock.mono_nanos());
  }
};

TEST_F(Waits, PollAndShortSleeps) {
  // The session is plain on both sides and needs no keys, but without this lease the first poll
  // would end it as lease-lost.
  lease(7);
  const std::string id = begin();
  FinalizeWaitHooks h = hooks(id);
  EXPECT_EQ(h.poll().kind, FinalizePoll::Kind::kContinue);
  advance_ms(1800001);
  EXPECT_EQ(h.elapsed_ms(), 1800001u);
  h.sleep(milliseconds(0));  // no poll: the staleness is not found yet
  EXPECT_EQ(snap(id).state, SessionState::kActive);
  // Nothing moves the manual clock during this call, so a sleep that did not poll would not
  // return.
  h.sleep(milliseconds(60000));  // the first poll ends it
  EXPECT_EQ(abort_reason(snap(id).state), "heartbeat-stale");
  EXPECT_EQ(h.poll().reason, "heartbeat-stale");

  const std::string cancelled = begin();
  preserve_session_request_finalize_cancel(cancelled);
  // A cancelled session also ends the sleep without the clock moving.
  hooks(cancelled).sleep(milliseconds(60000));
  EXPECT_EQ(hooks(cancelled).poll().kind, FinalizePoll::Kind::kCancelled);

  (void)preserve_session_remove(cancelled);
  // A session that has been removed is an abort and not a cancel, although a cancel was requested
  // for it before.
  FinalizePoll gone = hooks(cancelled).poll();
  EXPECT_EQ(gone.kind, FinalizePoll::Kind::kAborted);
  EXPECT_EQ(gone.reason, "session_not_found");
  // The sleep must return for a missing session as well and not wait for a clock that stands
  // still.
  hooks(cancelled).sleep(milliseconds(60000));
}

// Moves the manual clock until `done` is ready, as the process clock's only driver.
template <class F>
std::int64_t drive_clock_until(os::ManualClock& clock, std::future<F>& done) {
  // Each round waits a real millisecond and then moves the manual clock by 10, so an hour of
  // waiting passes quickly. The returned time is in whole milliseconds and may run past the moment
  // the task finished.
  const std::int64_t start = clock.mono_nanos();
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(milliseconds(10));
  return (clock.mono_nanos() - start) / kMs;
}

TEST_F(Waits, ASleepLastsItsDurationAndNoticesACancel) {
  lease(7);
  const std::string id = begin();
  FinalizeWaitHooks h = hooks(id);
  // The sleep needs a thread of its own, because this one has to move the clock.
  auto slept = std::async(std::launch::async, [&] { h.sleep(milliseconds(250)); });
  // At least 250 and not exactly, since the clock moves in steps and may go on while the thread
  // wakes up.
  EXPECT_GE(drive_clock_until(clock, slept), 250);

  // Makes sure that the thread is running before the cancel. The sleep itself may begin before or
  // after it, and must notice the cancel in both cases.
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    h.sleep(std::chrono::hours(1));
  });
  started.get_future().wait();
  preserve_session_request_finalize_cancel(id);
  // Returning before the full hour shows that the sleep did not run its whole duration.
  EXPECT_LT(drive_clock_until(clock, waiting), 3600000);
}

TEST_F(Waits, TellsTheWindowsOfTheWait) {
  const std::string id = begin();
  FinalizeWaitHooks h = hooks(id);
  // The hooks were made before this, so the event must report 1234 ms.
  advance_ms(1234);
  h.on_waiting(60000);
  // The comparison is on the raw text, so it fixes the order of the keys as well as their values.
  EXPECT_NE(host.out.str().find(R"({"event":"preserve-finalize-waiting","window":"*","payload":{"sessionId":")" + id +
                                R"(","elapsedMs":1234,"limitMs":60000}})"),
            std::string::npos)
      << host.out.str();
}

}  // namespace
}  // namespace quillmar::preserve
