// The staging .notebookinfo writer, roll-forward and reclaim of left-over staging folders
// through the real program in headless mode on a manual clock: their refusals, the
// migration-in-flight set, the rename retries, crashes and a delete that fails half way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "preserve_program.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using namespace quillmar::preserve::test_program;

// SHA-256 of "abc": the fingerprint of a source whose encryption salt is "abc".
constexpr const char* kEncryptedInfo = R"({"encryption":{"salt":"abc"}})";

// `set` and `remove` may name the same key. The removal then comes first and the set value wins,
// as "drop" shows in the first test.
Json info_args(const fs::path& staging, const std::string& source, const Json& set, const Json& remove) {
  return {{"stagingPath", staging.string()}, {"sourceNotebookPath", source}, {"set", set}, {"removeKeys", remove}};
}

TEST(StagingNotebookInfo, WritesTheSourcesDescriptorChangedAndSortedOnce) {
  TempDir data, root;
  Program run(data.str());
  // The name is made of a prefix, the destination id and a time of 13 digits. The refusals at the
  // end of the test break this form by one digit.
  const fs::path staging = root / ".pvstage_nb-q_1700000000000.tmp", source = root / "nb";
  fs::create_directories(staging);
  fs::create_directories(source);
  // The key "a.y" beside a nested "a" with its own "y" shows whether a name to remove is taken as
  // a path or as a plain top-level key.
  write_file(source / ".notebookinfo", R"({"z":1,"a":{"y":2,"b":[3,{"d":1,"c":2}]},"drop":true,"a.y":0})");
  const Json args = info_args(staging, source.string(), {{"z", "s"}, {"new", nullptr}, {"drop", 5}},
                              {"drop", "a.y", "a.b", "absent"});
  EXPECT_EQ(run.ok("main", "notebookinfo_write_preserved", args), Json());
  // Removing "a.y" took the top-level key and left the "y" inside "a"; "a.b" and "absent" match no
  // top-level key and change nothing. "drop" was removed and then set to 5. Keys are sorted at
  // every level, but the array keeps its order, with 3 first. The text has no newline at its end.
  const std::string expected =
      "{\n  \"a\": {\n    \"b\": [\n      3,\n      {\n        \"c\": 2,\n        \"d\": 1\n      }\n    ],\n"
      "    \"y\": 2\n  },\n  \"drop\": 5,\n  \"new\": null,\n  \"z\": \"s\"\n}";
  EXPECT_EQ(read_file(staging / ".notebookinfo"), expected);
  EXPECT_FALSE(fs::exists(staging / ".notebookinfo.pvtmp"));
  // A second write is refused instead of replacing the file, and the next check shows that the
  // first content stayed.
  EXPECT_EQ(run.err("main", "notebookinfo_write_preserved", args), "notebookinfo_exists");
  EXPECT_EQ(read_file(staging / ".notebookinfo"), expected);

  // An array is no descriptor: the backup is tried, and without one nothing is written.
  fs::remove(staging / ".notebookinfo");
  // The staging copy had to go first, or the answer would be notebookinfo_exists before the source
  // is even judged.
  write_file(source / ".notebookinfo", "[1]");
  // With nothing to set or remove, the output shows the source's own content, merely laid out
  // anew.
  const Json plain = info_args(staging, source.string(), Json::object(), Json::array());
  EXPECT_EQ(run.err("main", "notebookinfo_write_preserved", plain), "source_notebookinfo_unreadable");
  EXPECT_FALSE(fs::exists(staging / ".notebookinfo"));
  // The main file still holds the array, so the content that follows can only come from the
  // backup.
  write_file(source / ".notebookinfo.bak", R"({"b":1})");
  EXPECT_EQ(run.ok("main", "notebookinfo_write_preserved", plain), Json());
  EXPECT_EQ(read_file(staging / ".notebookinfo"), "{\n  \"b\": 1\n}");

  // In order: a time of 12 digits, a well-formed name whose folder does not exist, and a path that
  // ends in "..".
  const struct {
    fs::path staging;
    const char* error;
  } refused[] = {{root / ".pvstage_nb-q_170000000000.tmp", "invalid_staging_name"},
                 {root / ".pvstage_nb-r_1700000000000.tmp", "staging_missing"},
                 {root / "..", "invalid_staging_path"}};
  for (const auto& r : refused) {
    EXPECT_EQ(run.err("main", "notebookinfo_write_preserved",
                      info_args(r.staging, source.string(), Json::object(), Json::array())),
              r.error);
  }
}

TEST(StagingNotebookInfo, ARunKilledBeforeTheMoveIsRepeatedOnce) {
  TempDir data, root;
  const fs::path staging = root / ".pvstage_nb-q_1700000000000.tmp", source = root / "nb";
  fs::create_directories(staging);
  fs::create_directories(source);
  write_file(source / ".notebookinfo", R"({"a":1})");
  const Json args = info_args(staging, source.string(), Json::object(), Json::array());
  {
    // The fault is armed from the start of the program, as no earlier call in this run could trip
    // over it.
    Program run(data.str(), "preserve.notebookinfo.before_move=crash");
    // The Program's destructor compares the exit code when the block ends, so the crash has to be
    // announced beforehand.
    run.expect_exit(86);
    // Sent without waiting, because the program dies before it can reply.
    run.send("main", "notebookinfo_write_preserved", args);
  }
  // The content goes to the .pvtmp file and is moved into place last, so a crash between the two
  // leaves no half-written descriptor under the real name.
  EXPECT_FALSE(fs::exists(staging / ".notebookinfo"));
  EXPECT_TRUE(fs::exists(staging / ".notebookinfo.pvtmp"));
  // The new run has no fault armed. The left-over .pvtmp must not block it and has to be gone
  // afterwards.
  Program run(data.str());
  EXPECT_EQ(run.ok("main", "notebookinfo_write_preserved", args), Json());
  EXPECT_EQ(read_file(staging / ".notebookinfo"), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(fs::exists(staging / ".notebookinfo.pvtmp"));
}

// An empty `vault` stands for the fixture's own root, so that most callers can leave it out.
Json rollforward(const Ready& v, const std::string& device, const std::string& vault = "") {
  return {{"vaultPath", vault.empty() ? v.root.str() : vault},
          {"stagingPath", v.staging.string()},
          {"deviceInstallId", device}};
}
// The device is Json and not a string so that a test can also pass null.
Json reclaim(const fs::path& staging, const fs::path& dest, const Json& device) {
  return {{"stagingPath", staging.string()}, {"destPath", dest.string()}, {"deviceInstallId", device}};
}
Json in_flight(const fs::path& path) { return {{"path", path.string()}}; }

TEST(Rollforward, AFinalizeKilledBeforeItsRenameIsRolledForwardByANewRun) {
  Ready v;
  {
    Program run(v.data.str(), "", kManualClock);
    // The direction "remove" matters: a staging folder made for "setup" is refused by
    // roll-forward, as a later test shows.
    v.stage(run, "dev-1", "remove");
    // Armed after staging, so the calls that prepare the folder run undisturbed.
    run.hook(fault("preserve.finalize.before_rename=crash"));
    run.expect_exit(86);
    run.send("main", "preserve_finalize_notebook", v.args());
  }
  // The new process knows nothing of the old session, so unlike the tests below it needs no
  // preserve_session_end first.
  Program run(v.data.str(), "", kManualClock);
  // The vault is given with a slash at its end, yet the final path comes back without a doubled
  // one.
  EXPECT_EQ(run.ok("main", "preserve_rollforward_finalize", rollforward(v, "dev-1", v.root.str() + "/")),
            Json({{"finalPath", v.final_dir.string()}, {"outcome", "rolled-forward"}, {"attempts", 1}}));
  EXPECT_FALSE(fs::exists(v.staging));
  EXPECT_EQ(note_count(v.final_dir), 1);
  // The heartbeat file moves along with the folder and is not removed by the roll-forward.
  EXPECT_TRUE(fs::exists(v.final_dir / ".pvheartbeat"));
  EXPECT_EQ(run.ok("main", "migration_in_flight_has", in_flight(v.staging)), false);
  EXPECT_TRUE(run.call("main", "notes_db_open", path_args(v.final_dir.string())).contains("ok"));
}

TEST(Rollforward, BusyRenamesArePausedOnTheClockSixAttemptsAtMost) {
  // "fail:16*2" makes two renames fail with error 16, so the third attempt succeeds. "fail:16*6"
  // uses up all six attempts and the error number comes back in the message. The advances are long
  // enough to cover the pauses in each case.
  const struct {
    const char* item;
    std::int64_t advance_ms;
    Json ok;
    const char* err;
  } cases[] = {{"fail:16*2", 600, 3, ""}, {"fail:16*6", 6000, nullptr, "finalize-failed: RetriesExhausted(16)"}};
  for (const auto& c : cases) {
    Ready v;
    Program run(v.data.str(), "", kManualClock);
    v.stage(run, "dev-1", "remove");
    // The session must end first, or the answer would be staging_in_session.
    run.ok("main", "preserve_session_end", {{"sessionId", v.id}});
    run.hook(fault(std::string("preserve.rollforward.rename=") + c.item));
    // Sent without waiting, since the call pauses on the manual clock and would not reply until
    // this test moves it.
    const int call = run.send("main", "preserve_rollforward_finalize", rollforward(v, "dev-1"));
    // The key enters the set once the run has taken its start on the clock.
    bool held = false;
    // Asks until the call is under way. Moving the clock earlier would be lost on it: it would
    // take its start after the jump and then wait for an advance that does not come.
    for (int i = 0; i < 100000 && !held; ++i)
      held = run.ok("main", "migration_in_flight_has", in_flight(v.staging)) == true;
    ASSERT_TRUE(held);
    // While the first call pauses, a second one for the same folder is turned away.
    EXPECT_EQ(run.err("main", "preserve_rollforward_finalize", rollforward(v, "dev-1")), "staging_in_flight");
    run.hook(advance(c.advance_ms));
    Json reply = run.await(call);
    // After the last failed attempt the copy is still in the staging folder with its note, so
    // nothing is lost.
    if (c.ok.is_null()) {
      EXPECT_EQ(reply.value("err", ""), c.err);
      EXPECT_EQ(note_count(v.staging), 1);
    } else {
      EXPECT_EQ(reply.value("ok", Json()).value("attempts", 0), c.ok);
    }
    // The folder leaves the set after success and failure alike; otherwise it would stay blocked
    // for later calls.
    EXPECT_EQ(run.ok("main", "migration_in_flight_has", in_flight(v.staging)), false);
  }
}

TEST(Rollforward, RefusesWhatIsNotItsToFinish) {
  Ready v;
  TempDir other;
  Program run(v.data.str(), "", kManualClock);
  v.stage(run, "dev-1", "remove");
  // An open session is refused before the heartbeat is looked at, so it has to end before the
  // cases below can reach their own reasons.
  EXPECT_EQ(run.err("main", "preserve_rollforward_finalize", rollforward(v, "dev-1")), "staging_in_session");
  run.ok("main", "preserve_session_end", {{"sessionId", v.id}});
  const fs::path beat = v.staging / ".pvheartbeat";
  // The intact heartbeat is kept, and each case starts from it and changes one thing.
  const Json heartbeat = Json::parse(read_file(beat));
  auto with = [&](const char* key, const Json& value) {
    Json b = heartbeat;
    b[key] = value;
    write_file(beat, json::dump(b));
  };
  const fs::path later = v.root / (".pvstage_nb-q_" + std::to_string(kStart + 1) + ".tmp");
  // An empty device id counts as another device. The in-flight case adds the path with a slash at
  // its end and must still match the folder without one. `make` runs right before the call it
  // belongs to.
  const struct {
    std::function<void()> make;
    std::string device, vault, error;
  } cases[] = {
      {[] {}, "dev-2", "", "not_committing: other device"},
      {[] {}, "", "", "not_committing: other device"},
      {[&] { with("direction", "setup"); }, "dev-1", "", "not_committing: rollforward not allowed for this direction"},
      {[&] { with("phase", "staging"); }, "dev-1", "", "not_committing"},
      {[&] { write_file(beat, "{"); }, "dev-1", "", "not_committing: heartbeat unreadable"},
      {[] {}, "dev-1", other.str(), "staging_outside_vault"},
      {[&] { run.ok("main", "migration_in_flight_add", in_flight(v.staging.string() + "/")); }, "dev-1", "",
       "staging_in_flight"},
      {[&] { fs::create_directory(v.final_dir); }, "dev-1", "", "final-name-exists"},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(run.err("main", "preserve_rollforward_finalize", rollforward(v, c.device, c.vault)), c.error);
    // These three steps undo whatever the case did. They run after every case, so removing a path
    // that is not in the set must also answer ok, and fs::remove does nothing when the folder is
    // absent.
    write_file(beat, json::dump(heartbeat));
    run.ok("main", "migration_in_flight_remove", in_flight(v.staging));
    fs::remove(v.final_dir);
    // A refusal must leave the staging copy where it was.
    EXPECT_TRUE(fs::exists(v.staging / "notes.db")) << c.error;
  }
  fs::rename(v.staging, later);  // the name's time one millisecond off the heartbeat's
  // The loop has put the original heartbeat back, so the changed folder name is the sole cause of
  // this refusal.
  EXPECT_EQ(run.err("main", "preserve_rollforward_finalize",
                    {{"vaultPath", v.root.str()}, {"stagingPath", later.string()}, {"deviceInstallId", "dev-1"}}),
            "not_committing: heartbeat inconsistent");
}

fs::path trash_name(const fs::path& vault, const std::string& name) { return vault / ".trash" / name; }
// The accepted form has exactly two times of 13 digits after the prefix. The first four refusals
// below each break one part of it.
const std::string kReclaimName = "migtemp_pvs_1700000000000_1700000000500";

TEST(Reclaim, RefusesNamesOutsideItsVaultsTrashAndFoldersInUse) {
  Ready v;
  TempDir other;
  Program run(v.data.str(), "", kManualClock);
  v.stage(run, "dev-1", "remove");
  const fs::path dest = trash_name(v.root.path(), kReclaimName);
  EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, "dev-1")), "staging_in_session");
  run.ok("main", "preserve_session_end", {{"sessionId", v.id}});
  // After the names come the places. A parent that is not called .trash makes the path invalid,
  // while a .trash that is not directly in the staging folder's vault counts as outside it.
  const struct {
    fs::path dest;
    const char* error;
  } refused[] = {
      {trash_name(v.root.path(), "migtemp_pvs_170000000000_1700000000500"), "invalid_reclaim_name"},
      {trash_name(v.root.path(), "migtemp_pvs_1700000000000_170000000050"), "invalid_reclaim_name"},
      {trash_name(v.root.path(), "migtemp_pvs_1700000000000_1700000000500_1"), "invalid_reclaim_name"},
      {trash_name(v.root.path(), "other_1700000000000_1700000000500"), "invalid_reclaim_name"},
      {v.root / "trash" / kReclaimName, "invalid_reclaim_path"},
      {v.root / kReclaimName, "invalid_reclaim_path"},
      {v.root / "sub" / ".trash" / kReclaimName, "reclaim_outside_vault"},
      {trash_name(other.path(), kReclaimName), "reclaim_outside_vault"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, r.dest, "dev-1")), r.error);
  }
  run.ok("main", "migration_in_flight_add", in_flight(v.staging));
  // The same call answers staging_committing once the path is out of the set, so the in-flight
  // check comes first.
  EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, "dev-1")), "staging_in_flight");
  run.ok("main", "migration_in_flight_remove", in_flight(v.staging));
  // This installation's unfinished commit is roll-forward's; another's is moved away.
  EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, "dev-1")), "staging_committing");
  // With no device id the commit cannot be told to be another installation's, so it is left alone.
  EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, nullptr)), "staging_committing");
  // None of the refusals so far has created the trash folder.
  EXPECT_FALSE(fs::exists(v.root / ".trash"));
  // Even an empty folder at the destination is a refusal; nothing is merged into it or replaced.
  fs::create_directories(dest);
  EXPECT_EQ(run.err("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, "dev-2")), "reclaim_dest_exists");
  fs::remove(dest);
  EXPECT_EQ(run.ok("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, "dev-2")), "moved");
  EXPECT_EQ(note_count(dest), 1);
  EXPECT_FALSE(fs::exists(v.staging));
}

TEST(Reclaim, AStagingCopyBesideItsEncryptedSourceIsDeleted) {
  // The copy is deleted outright only in the first case, where a real folder beside it has the
  // matching encryption salt and the device is its own. When one of these is missing, or the
  // delete fails, the copy is moved to the trash instead.
  const struct {
    bool source_there, source_linked;
    Json device;
    std::string delete_fault, outcome;
  } cases[] = {
      {true, false, "dev-1", "", "deleted"}, {false, false, "dev-1", "", "moved"},
      {false, true, "dev-1", "", "moved"},  // a link to a folder is no sibling
      {true, false, nullptr, "", "moved"},   {true, false, "dev-1", "preserve.reclaim.delete=fail@2", "moved"},
  };
  for (const auto& c : cases) {
    Ready v;
    TempDir outside;
    v.source_info = kEncryptedInfo;
    Program run(v.data.str(), "", kManualClock);
    // The phase stays "staging", so the staging_committing refusal of the test above does not
    // apply.
    v.stage(run, "dev-1", "remove", "staging");
    run.ok("main", "preserve_session_end", {{"sessionId", v.id}});
    // Makes sure that the fingerprint was taken from the encryption salt, on which the search for
    // the source depends.
    EXPECT_EQ(Json::parse(read_file(v.staging / ".pvheartbeat")).value("sourceFingerprint", "").substr(0, 4), "enc:");
    // The source folder stays, but its descriptor no longer has the salt, so it does not match the
    // fingerprint.
    if (!c.source_there) write_file(v.nb + "/.notebookinfo", "{}");
    // A folder outside the vault has the matching descriptor. It can be reached only through the
    // link made next, in the case that has one.
    write_file(outside / ".notebookinfo", kEncryptedInfo);
    if (c.source_linked) fs::create_directory_symlink(outside.path(), v.root / "linked");
    // A link inside the copy goes with it; what it points to stays.
    fs::create_directory_symlink(outside.path(), v.staging / "link");
    // "fail@2" lets the first delete through and fails the second, so the folder is already
    // incomplete when the move takes over.
    if (!c.delete_fault.empty()) run.hook(fault(c.delete_fault));
    const fs::path dest = trash_name(v.root.path(), kReclaimName);
    EXPECT_EQ(run.ok("main", "preserve_reclaim_staging_dir", reclaim(v.staging, dest, c.device)), c.outcome);
    EXPECT_FALSE(fs::exists(v.staging));
    // A deleted copy leaves nothing in the trash, and a moved one must be there.
    EXPECT_EQ(fs::exists(dest), c.outcome == "moved");
    if (!c.delete_fault.empty()) {
      // One entry went before the delete failed; the rest was moved.
      const auto left = std::distance(fs::directory_iterator(dest), fs::directory_iterator());
      EXPECT_GT(left, 0);
    }
    // Whatever happens to the copy, the source's database stays, even where its descriptor was
    // changed.
    EXPECT_TRUE(fs::exists(v.nb + "/notes.db"));
    EXPECT_TRUE(fs::exists(outside / ".notebookinfo"));
  }
}

}  // namespace
}  // namespace quillmar::preserve
