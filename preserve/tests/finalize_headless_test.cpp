// Finalize of a staging copy through the real program in headless mode on a manual clock:
// the readiness rules, the retry loop driven by the rename fault point, cancel and health
// during the pauses, the judgement of a failed rename, and crashes around the rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "preserve_program.h"
#include "quillmar/preserve/finalize.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using namespace quillmar::preserve::test_program;

constexpr const char* kWaiting = "preserve-finalize-waiting";

// The expected reply counts one attempt, and no waiting event may appear because that event
// belongs to the pauses between attempts.
TEST(FinalizeHeadless, AReadyCopyIsRenamedAtOnceAndItsHeartbeatRetired) {
  Ready v;
  Program run(v.data.str(), "", kManualClock);
  v.stage(run);
  write_file(v.staging / "notes.db-wal", "");  // an empty log is no obstacle
  EXPECT_EQ(run.ok("main", "preserve_finalize_notebook", v.args()), v.renamed(1));
  EXPECT_TRUE(run.events().empty());
  EXPECT_FALSE(fs::exists(v.staging));
  EXPECT_EQ(note_count(v.final_dir), 1);
  EXPECT_TRUE(fs::exists(v.final_dir / ".pvheartbeat"));  // it travels with the folder
  EXPECT_EQ(run.err("main", "preserve_session_set_phase", {{"sessionId", v.id}, {"phase", "committing"}}),
            "heartbeat_retired");
  // Cancel answers null instead of an error for an unknown session, so a caller need not check
  // first that the session exists.
  EXPECT_EQ(run.ok("main", "preserve_finalize_cancel", {{"sessionId", "no-such-session"}}), Json());
}

// Each obstacle is made, refused and undone within one session, so an incomplete undo would
// disturb the cases after it and the successful finalize at the end.
TEST(FinalizeHeadless, CopiesThatAreNotReadyStayWhereTheyAre) {
  Ready v;
  Program run(v.data.str(), "", kManualClock);
  v.stage(run);
  const fs::path s = v.staging;
  struct Case {
    std::string why;
    std::function<void()> make, undo;
  };
  // The inner lambdas copy their captures because they run long after this helper has returned and
  // its parameters are gone.
  auto file = [&](const char* name, const std::string& bytes) {
    return Case{name, [=] { write_file(s / name, bytes); }, [=] { fs::remove(s / name); }};
  };
  // Empty files are enough for .migrating and the clone's log, whereas notes.db-wal must hold
  // bytes to count as an obstacle.
  const Case cases[] = {
      file(".migrating", ""),
      file(".pvheartbeat.tmp", "{}"),
      file("notes.db-wal", "x"),
      file("notes.db.clone.tmp-wal", ""),
      {"no .notebookinfo", [&] { fs::rename(s / ".notebookinfo", v.root / "info"); },
       [&] { fs::rename(v.root / "info", s / ".notebookinfo"); }},
      {"phase staging",
       [&] {
         // The heartbeat file stays in the folder, yet the refusal names it: what counts is the
         // phase, not just the file's presence.
         run.ok("main", "preserve_session_set_phase", {{"sessionId", v.id}, {"phase", "staging"}});
       },
       [&] {
         run.ok("main", "preserve_session_set_phase", {{"sessionId", v.id}, {"phase", "committing"}});
       }},
      {"final exists", [&] { fs::create_directory(v.final_dir); }, [&] { fs::remove(v.final_dir); }},
  };
  // Matched to the cases by index. The loop is bounded by the cases alone, so a new case needs its
  // text at the same position here.
  const char* const expected[] = {
      "staging_not_ready: .migrating",
      "staging_not_ready: .pvheartbeat.tmp",
      "staging_not_ready: notes.db-wal remains",
      "staging_not_ready: clone tmp remains",
      "staging_not_ready: notes.db/.notebookinfo",
      "staging_not_ready: .pvheartbeat",
      "final-name-exists",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].make();
    EXPECT_EQ(run.err("main", "preserve_finalize_notebook", v.args()), expected[i]) << cases[i].why;
    EXPECT_TRUE(fs::exists(s / "notes.db")) << cases[i].why;
    cases[i].undo();
  }
  // Names are judged before the session is looked up.
  Json other = v.args();
  other["finalName"] = "nb2";
  EXPECT_EQ(run.err("main", "preserve_finalize_notebook", other), "invalid_final_name");
  other["sessionId"] = "unknown";
  EXPECT_EQ(run.err("main", "preserve_finalize_notebook", other), "invalid_final_name");
  other["finalName"] = "nb-q";
  EXPECT_EQ(run.err("main", "preserve_finalize_notebook", other), "session_not_found");
  // One attempt is enough once the obstacles are gone, so the earlier refusals left the session
  // usable.
  EXPECT_EQ(run.ok("main", "preserve_finalize_notebook", v.args()), v.renamed(1));
}

// The source is plain and the destination encrypted, so it is the destination's encryption that
// calls for verification. No verify command runs before the finalize, hence the refusal.
TEST(FinalizeHeadless, AnEncryptedDestinationNeedsACurrentVerification) {
  TempDir data, root;
  Program run(data.str(), "", kManualClock);
  const std::string nb = (root / "nb").string();
  fs::create_directories(nb);
  make_plain_notebook(run, nb);
  run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-e"}, {"password", "pw"}});
  const std::string id =
      run.ok("main", "preserve_session_begin", begin_args(ref(nb, "nb-p", false), "nb-e", true)).value("sessionId", "");
  // The name carries the destination id and the manual clock's start time, in the form of a
  // staging folder name.
  const fs::path staging = root / (".pvstage_nb-e_" + std::to_string(kStart) + ".tmp");
  run.ok("main", "preserve_session_attach_staging", {{"sessionId", id}, {"stagingPath", staging.string()}});
  run.ok("main", "preserve_staging_create_marked", {{"sessionId", id}});
  EXPECT_EQ(run.err("main", "preserve_finalize_notebook",
                    {{"sessionId", id}, {"stagingPath", staging.string()}, {"finalName", "nb-e"}}),
            "finalize-failed: unverified");
}

TEST(FinalizeHeadless, RetryableFailuresWaitOnTheClockWithOneEvent) {
  Ready v;
  Program run(v.data.str(), "", kManualClock);
  v.stage(run);
  // Error 16, resource busy, is injected for three renames; the fourth reaches the real file
  // system.
  run.hook(fault("preserve.finalize.rename=fail:16*3"));
  // Sent without waiting for the reply: the finalize pauses on a clock that only this test moves,
  // so a blocking call here would never return.
  const int call = run.send("main", "preserve_finalize_notebook", v.args());
  // Receiving the event first ensures that the loop is already waiting when the clock moves.
  // Elapsed time is 0 because the first attempt is made at once.
  EXPECT_EQ(run.next_event(kWaiting), Json({{"sessionId", v.id}, {"elapsedMs", 0}, {"limitMs", 60000}}));
  // Pauses of 200, 400 and 800 ms add up to 1400, exactly when the fourth attempt falls due.
  run.hook(advance(1400));
  EXPECT_EQ(run.await(call).value("ok", Json()), v.renamed(4));
  for (const auto& e : run.events()) EXPECT_NE(e[0], kWaiting);
}

TEST(FinalizeHeadless, WaitsEndByTheLimitACancelOrAStaleSession) {
  struct Case {
    std::string why;
    std::int64_t advance_ms;
    bool cancel;
    std::string error;
  };
  // The limit case advances to 61000 because the last attempt falls there, not at 60000. Cancel
  // moves only 100 ms, short of the first retry at 200. The stale case also passes the retry
  // limit, yet staleness is the error reported.
  const Case cases[] = {
      {"limit", 61000, false, "finalize-failed: RetriesExhausted(16)"},
      {"cancel", 100, true, "finalize-cancelled"},
      {"stale", 1800001, false, "heartbeat-stale"},
  };
  for (const auto& c : cases) {
    Ready v;
    Program run(v.data.str(), "", kManualClock);
    v.stage(run);
    // Without a repeat count the fault stays in force, so no attempt can succeed and only the
    // tested condition ends the wait.
    run.hook(fault("preserve.finalize.rename=fail:16"));
    const int call = run.send("main", "preserve_finalize_notebook", v.args());
    run.next_event(kWaiting);
    if (c.cancel) {
      // The cancel command itself just returns null; its effect shows in the reply to the pending
      // finalize.
      EXPECT_EQ(run.ok("main", "preserve_finalize_cancel", {{"sessionId", v.id}}), Json());
    }
    run.hook(advance(c.advance_ms));
    EXPECT_EQ(run.await(call).value("err", ""), c.error) << c.why;
    EXPECT_EQ(note_count(v.staging), 1) << c.why;
    EXPECT_FALSE(fs::exists(v.final_dir)) << c.why;
  }
}

TEST(FinalizeHeadless, AFolderAlreadyMovedIsJudgedByItsMarker) {
  for (bool ours : {true, false}) {
    Ready v;
    Program run(v.data.str(), "", kManualClock);
    v.stage(run);
    // The foreign marker does not prevent the first attempt; it matters only when the folder is
    // later found under its final name.
    if (!ours) set_marker(v.staging, "another-session");
    // One injected failure opens a pause in which the test can move the folder. The second
    // attempt, due at 200 ms, then finds its source gone.
    run.hook(fault("preserve.finalize.rename=fail:16*1"));
    const int call = run.send("main", "preserve_finalize_notebook", v.args());
    run.next_event(kWaiting);
    fs::rename(v.staging, v.final_dir);  // as another finalize of the session would
    run.hook(advance(200));
    Json reply = run.await(call);
    if (ours) {
      EXPECT_EQ(reply.value("ok", Json()),
                Json({{"finalPath", v.final_dir.string()}, {"outcome", "committed-by-self"}, {"attempts", 2}}));
    } else {
      // A folder with another session's marker is not claimed as this session's success, even
      // though the final name now exists.
      EXPECT_EQ(reply.value("err", ""), "finalize-ambiguous");
    }
  }
}

TEST(FinalizeHeadless, ACrashAroundTheRenameLeavesOneWholeFolder) {
  for (const char* point : {"preserve.finalize.before_rename", "preserve.finalize.after_rename"}) {
    Ready v;
    {
      // The inner block destroys this program before the next one opens the same data folder.
      Program run(v.data.str(), "", kManualClock);
      v.stage(run);
      run.hook(fault(std::string(point) + "=crash"));
      // Declared before the request, since the program dies while handling it and no reply is
      // awaited.
      run.expect_exit(86);
      run.send("main", "preserve_finalize_notebook", v.args());
    }
    Program again(v.data.str(), "", kManualClock);
    const bool moved = std::string(point).ends_with("after_rename");
    // Together with the next check this demands exactly one of the two folders, never both and
    // never neither.
    EXPECT_EQ(fs::exists(v.staging), !moved) << point;
    EXPECT_EQ(fs::exists(v.final_dir), moved) << point;
    const fs::path left = moved ? v.final_dir : v.staging;
    EXPECT_EQ(note_count(left), 1) << point;
    if (moved) {
      EXPECT_TRUE(again.call("main", "notes_db_open", path_args(v.final_dir.string())).contains("ok"));
    }
  }
}

// The schedule of the finalize loop on a clock that only its pauses move.
struct SteppedHooks {
  // Held as pointers so that const methods can move the test's clock and append to its list.
  std::uint64_t* now;
  std::vector<std::uint64_t>* waiting;
  std::uint64_t elapsed_ms() const { return *now; }
  FinalizePoll poll() const { return {}; }
  // The maximum keeps the clock from running backwards when a due time has already passed.
  void sleep_until(std::uint64_t due) const { *now = std::max(*now, due); }
  void on_waiting(std::uint64_t limit) const { waiting->push_back(limit); }
};

TEST(FinalizeLoop, AttemptsFollowTheScheduleUpToTheLimit) {
  std::uint64_t now = 0;
  std::vector<std::uint64_t> waiting, at;
  SteppedHooks hooks{&now, &waiting};
  auto three_busy = rename_with_backoff(
      [&] {
        at.push_back(now);
        // The time is recorded before the size is tested, so calls one to three return 16 and the
        // fourth returns 0.
        return at.size() <= 3 ? 16 : 0;
      },
      hooks);
  EXPECT_EQ(std::get<std::uint32_t>(three_busy), 4u);
  EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 200, 600, 1400}));
  // Three pauses, but a single waiting notice.
  EXPECT_EQ(waiting, std::vector<std::uint64_t>{60000});

  at.clear();
  now = 0;
  auto busy = rename_with_backoff(
      [&] {
        at.push_back(now);
        return 16;
      },
      hooks);
  ASSERT_TRUE(std::holds_alternative<FinalizeRenameError>(busy));
  EXPECT_EQ(std::get<FinalizeRenameError>(busy).debug_form(), "RetriesExhausted(16)");
  EXPECT_EQ(at.size(), 17u);
  // The sixteen pauses between seventeen attempts total 61000 ms: a pause may carry the last
  // attempt past the 60000 ms limit.
  EXPECT_EQ(at.back(), 61000u);

  struct Case {
    int err;
    std::string form;
  };
  // Codes 17 and 39 both mean the target is occupied, since a rename onto a non-empty folder may
  // report either. The empty form for 18 leaves its text unchecked.
  for (const Case& c : {Case{2, "Other(\"No such file or directory (os error 2)\")"}, Case{18, ""},
                        Case{17, "AlreadyExists"}, Case{39, "AlreadyExists"}}) {
    auto once = rename_with_backoff([&] { return c.err; }, hooks);
    const auto& e = std::get<FinalizeRenameError>(once);
    if (!c.form.empty()) {
      EXPECT_EQ(e.debug_form(), c.form) << c.err;
    }
    EXPECT_NE(e.kind, FinalizeRenameError::Kind::kRetriesExhausted) << c.err;
  }
  // Roll-forward's loop: six attempts at most.
  int calls = 0;
  std::vector<std::int64_t> pauses;
  // A seventh call would succeed, so getting an error proves that the loop stopped at six.
  auto short_busy = rename_with_short_retries([&] { return ++calls <= 6 ? 16 : 0; },
                                              [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  EXPECT_EQ(std::get<FinalizeRenameError>(short_busy).debug_form(), "RetriesExhausted(16)");
  // Five pauses separate six attempts, with none after the last. The fifth is 3000 rather than the
  // doubled 3200.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{200, 400, 800, 1600, 3000}));
}

}  // namespace
}  // namespace quillmar::preserve
