// The staging attachment, key presence, beat, phase, health check, heartbeat retirement
// and staging folder commands through the real program in headless mode, on a manual
// clock: when the heartbeat file is written and what it holds, the sticky abort reasons,
// the staging name rules, the ignore mark, and crashes and failures between the steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "preserve_program.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::keeps_user_attributes;
using quillmar::testing::kNoUserAttributes;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using namespace quillmar::preserve::test_program;

// SHA-256 of "abc", the salt of the encrypted source below.
constexpr const char* kAbcFingerprint = "enc:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets the wall clock to an absolute time, backwards included. advance() moves by an amount, and
// the tests below tell the two apart: beats still come due after the wall clock was set back.
Json set_wall(std::int64_t ms) { return {{"hook", "clock"}, {"set_wall_ms", ms}}; }
Json session(const std::string& id) { return {{"sessionId", id}}; }
// device and direction are Json, not strings, so that a test can pass null as well as an empty
// text. Both count as absent.
Json attach_args(const std::string& id, const std::string& staging, const Json& device, const Json& direction) {
  return {{"sessionId", id}, {"stagingPath", staging}, {"deviceInstallId", device}, {"direction", direction}};
}
Json phase_args(const std::string& id, const std::string& phase) { return {{"sessionId", id}, {"phase", phase}}; }

// The heartbeat file of a folder as JSON, none when it is missing.
std::optional<Json> heartbeat_in(const fs::path& dir) {
  // Looks at the final name only. A leftover ".pvheartbeat.tmp" does not count as a heartbeat, and
  // the tests that care about it check it by its own path.
  if (!fs::exists(dir / ".pvheartbeat")) return std::nullopt;
  return Json::parse(read_file(dir / ".pvheartbeat"));
}

// True only for the value "1". A missing attribute and a failed read both give false, so a false
// answer alone does not prove that the file system can hold the mark.
bool marked(const fs::path& dir) {
  auto mark = os::get_xattr(dir.string(), os::kDropboxIgnoredAttr);
  return mark.ok() && mark->has_value() && **mark == "1";
}

// A vault folder holding one plain notebook "nb", and a session on it.
struct Vault {
  // nb and staging are built from root, so root has to stay declared before them. The staging
  // folder is a sibling of the notebook, the one place the attach command accepts. Tests create
  // the Vault before the Program, so the program is gone before these folders are.
  TempDir data, root;
  std::string nb = (root / "nb").string();
  fs::path staging = root / (".pvstage_nb-q_" + std::to_string(kStart) + ".tmp");

  // Begins a session from the notebook into "nb-q" (or `dest`), answering the begin reply.
  Json begin(Program& run, const std::string& dest = "nb-q", bool dest_encrypted = false) {
    // A second begin in the same vault reuses the notebook, also when another Program made it.
    if (!fs::exists(nb + "/notes.db")) {
      fs::create_directories(nb);
      make_plain_notebook(run, nb);
    }
    // Hands back the whole reply, not just the id, because one test needs the leaseToken in it.
    return run.ok("main", "preserve_session_begin", begin_args(ref(nb, "nb-p", false), dest, dest_encrypted));
  }
  // A session with its staging folder attached and created.
  std::string staged(Program& run) {
    // No beat happens in here, so a test that starts from staged() has no heartbeat file yet and
    // its first beat is seq 1.
    const std::string id = begin(run).value("sessionId", "");
    run.ok("main", "preserve_session_attach_staging", attach_args(id, staging.string(), "dev-1", "setup"));
    run.ok("main", "preserve_staging_create_marked", session(id));
    return id;
  }
};

// Follows one session from begin to stale. seq counts accepted beats, not writes: 1 before the
// attachment, 2 written at +1000, 3 counted but not written, 4 written at +301000, 5 from the
// phase change at +302000. Adding or removing a beat shifts each later number.
TEST(PreserveCommandsHeadless, TheHeartbeatFileFollowsTheClock) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.begin(run).value("sessionId", "");

  // Before an attachment a beat counts but has nowhere to write.
  EXPECT_EQ(run.ok("main", "preserve_session_heartbeat", session(id)), Json());
  // This refusal must not count as a beat either, otherwise the first file below would hold seq 3
  // instead of 2.
  EXPECT_EQ(run.err("main", "preserve_session_set_phase", phase_args(id, "committing")), "staging_not_registered");
  EXPECT_EQ(run.err("main", "preserve_staging_create_marked", session(id)), "staging_not_registered");
  EXPECT_EQ(run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), "dev-1", "setup")),
            Json());
  EXPECT_FALSE(fs::exists(v.staging));  // attaching creates nothing
  EXPECT_TRUE(run.ok("main", "preserve_staging_create_marked", session(id)).contains("mark"));
  EXPECT_TRUE(fs::is_directory(v.staging));
  // Creating the folder does not write a heartbeat; the file first appears with the next beat.
  EXPECT_FALSE(heartbeat_in(v.staging));

  run.hook(advance(1000));
  run.ok("main", "preserve_session_heartbeat", session(id));
  const std::string text = read_file(v.staging / ".pvheartbeat");
  // The order of the keys is checked on the raw text, the values on the parsed object after it.
  // That comparison is against the full object, so an extra key such as sourceFingerprint would
  // fail it too.
  EXPECT_TRUE(keys_in_order(
      text, {"v", "sessionId", "createdAtUtcMs", "lastBeatUtcMs", "seq", "phase", "deviceInstallId", "direction"}))
      << text;
  EXPECT_EQ(Json::parse(text), Json({{"v", 1},
                                     {"sessionId", id},
                                     {"createdAtUtcMs", kStart},
                                     {"lastBeatUtcMs", kStart + 1000},
                                     {"seq", 2},
                                     {"phase", "staging"},
                                     {"deviceInstallId", "dev-1"},
                                     {"direction", "setup"}}));

  // The last write was at +1000 and the interval is 300000 ms, so this beat at +300999 comes one
  // millisecond early. It is accepted and raises the count to 3, but the file still shows 2.
  run.hook(advance(299999));
  run.ok("main", "preserve_session_heartbeat", session(id));
  EXPECT_EQ((*heartbeat_in(v.staging))["seq"], 2);  // not yet due
  // Now exactly 300000 ms have passed since the last write, which is enough. The unwritten beat
  // just before did not push the due time back.
  run.hook(advance(1));
  run.ok("main", "preserve_session_heartbeat", session(id));
  EXPECT_EQ((*heartbeat_in(v.staging))["seq"], 4);
  EXPECT_EQ((*heartbeat_in(v.staging))["lastBeatUtcMs"], kStart + 301000);

  // A phase change writes at once, one second after the last write.
  run.hook(advance(1000));
  // Phases are matched exactly: neither another case, nor a prefix, nor an empty text passes.
  for (const char* bad : {"Committing", "commit", ""}) {
    EXPECT_EQ(run.err("main", "preserve_session_set_phase", phase_args(id, bad)), "invalid_phase") << bad;
  }
  run.ok("main", "preserve_session_set_phase", phase_args(id, "committing"));
  Json file = *heartbeat_in(v.staging);
  EXPECT_EQ(file["phase"], "committing");
  EXPECT_EQ(file["seq"], 5);  // the refused phases did not beat
  EXPECT_EQ(file["lastBeatUtcMs"], kStart + 302000);

  // Only checked, never beaten: healthy for exactly 30 minutes, then stale for good.
  run.hook(advance(1800000));
  // 1800000 ms after the beat at +302000 is still within the limit. If this check counted as a
  // beat, the session would be healthy again one millisecond later, and the next expectation would
  // fail.
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(id)), Json());
  run.hook(advance(1));
  EXPECT_EQ(run.err("main", "preserve_session_check", session(id)), "heartbeat-stale");
  // With the wall clock at kStart, the last beat lies in the future. The reason stays all the
  // same: a session once found stale does not recover.
  run.hook(set_wall(kStart));
  EXPECT_EQ(run.err("main", "preserve_session_check", session(id)), "heartbeat-stale");
  EXPECT_EQ(run.err("main", "preserve_session_heartbeat", session(id)), "heartbeat-stale");
  EXPECT_EQ(run.err("main", "preserve_session_set_phase", phase_args(id, "staging")), "heartbeat-stale");
  // The refused beat and the refused phase change left the file as it was, with seq 5 and phase
  // "committing".
  EXPECT_EQ(*heartbeat_in(v.staging), file);
  // A stale session can still be given a folder; its beats still answer the reason.
  EXPECT_EQ(run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), nullptr, nullptr)),
            Json());
  EXPECT_EQ(run.err("main", "preserve_session_heartbeat", session(id)), "heartbeat-stale");
  // The new attachment passed null for device and direction, yet the file still holds the old
  // values, because no beat was accepted after it.
  EXPECT_EQ(*heartbeat_in(v.staging), file);
  // Retiring works whatever the state.
  EXPECT_EQ(run.ok("main", "preserve_session_retire_heartbeat_file", session(id)), Json());
  EXPECT_FALSE(heartbeat_in(v.staging));
}

// The interval between writes must not depend on the wall clock, and the recorded beat time must
// not run backwards.
TEST(PreserveCommandsHeadless, AWallClockSetBackKeepsTheLastBeat) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.staged(run);
  run.hook(advance(5000));
  run.ok("main", "preserve_session_heartbeat", session(id));
  run.hook(advance(300000));
  // The wall clock now reads kStart - 3295000, well before the first beat at kStart + 5000,
  // although 300000 ms have really gone by. The beat is therefore due and written as seq 2, while
  // lastBeatUtcMs stays at the larger, earlier value.
  run.hook(set_wall(kStart + 305000 - 3600000));
  EXPECT_EQ(run.ok("main", "preserve_session_heartbeat", session(id)), Json());
  Json file = *heartbeat_in(v.staging);
  EXPECT_EQ(file["seq"], 2);
  EXPECT_EQ(file["lastBeatUtcMs"], kStart + 5000);
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(id)), Json());
}

// Two sessions on the same source, one after the other, each healthy first and then broken from
// outside. The healthy check before each break shows that the reason comes from the break and not
// from the setup.
TEST(PreserveCommandsHeadless, ReasonsOfAnUnhealthySession) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  // The lease on the source ended from outside.
  Json begun = v.begin(run);
  const std::string leased = begun.value("sessionId", "");
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(leased)), Json());
  // Uses the session's own token to end the lease behind its back. The session itself still
  // exists, so it answers a reason and not "session_not_found".
  run.ok("main", "notes_db_end_recovery", {{"notebookPath", v.nb}, {"token", begun["leaseToken"]}});
  EXPECT_EQ(run.err("main", "preserve_session_check", session(leased)), "lease-lost");
  EXPECT_EQ(run.err("main", "preserve_session_heartbeat", session(leased)), "lease-lost");
  // Ending works on an unhealthy session too, and the same notebook can then be used for the next
  // one.
  run.ok("main", "preserve_session_end", session(leased));

  // The destination's key leaves with the only window that held it.
  run.ok("note-k", "create_and_register_notebook_key", {{"notebookId", "nb-dest"}, {"password", "pass phrase"}});
  // The key of "nb-dest" was registered by the window note-k, while the session belongs to main.
  // Keys held by another window count.
  const std::string locked = v.begin(run, "nb-dest", true).value("sessionId", "");
  // An empty list needs no key and is true. Repeated ids do no harm, one id without a key makes
  // the answer false, and ids are compared with their case.
  EXPECT_EQ(run.ok("main", "preserve_keys_present", {{"notebookIds", Json::array()}}), true);
  EXPECT_EQ(run.ok("main", "preserve_keys_present", {{"notebookIds", {"nb-dest", "nb-dest"}}}), true);
  EXPECT_EQ(run.ok("main", "preserve_keys_present", {{"notebookIds", {"nb-dest", "nb-none"}}}), false);
  EXPECT_EQ(run.ok("main", "preserve_keys_present", {{"notebookIds", Json::array({"NB-DEST"})}}), false);
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(locked)), Json());
  run.destroy("note-k");
  EXPECT_EQ(run.ok("main", "preserve_keys_present", {{"notebookIds", Json::array({"nb-dest"})}}), false);
  EXPECT_EQ(run.err("main", "preserve_session_check", session(locked)), "aborted-locked");
  EXPECT_EQ(run.err("main", "preserve_session_heartbeat", session(locked)), "aborted-locked");
  run.ok("main", "preserve_session_end", session(locked));

  // Once ended, the id is unknown to each of these commands; the earlier reason "aborted-locked"
  // is no longer answered.
  for (const char* cmd : {"preserve_session_check", "preserve_session_heartbeat", "preserve_staging_create_marked",
                          "preserve_session_retire_heartbeat_file"}) {
    EXPECT_EQ(run.err("main", cmd, session(locked)), "session_not_found") << cmd;
  }
  // Uses a valid phase, so the error can only come from the missing session.
  EXPECT_EQ(run.err("main", "preserve_session_set_phase", phase_args(locked, "staging")), "session_not_found");
}

TEST(PreserveCommandsHeadless, RetiringStopsTheHeartbeatFile) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.staged(run);
  run.ok("main", "preserve_session_heartbeat", session(id));
  // Planted by hand, as a write cut off before its rename would leave it. Retiring has to remove
  // both names.
  write_file(v.staging / ".pvheartbeat.tmp", "half");
  EXPECT_EQ(run.ok("main", "preserve_session_retire_heartbeat_file", session(id)), Json());
  EXPECT_FALSE(fs::exists(v.staging / ".pvheartbeat"));
  EXPECT_FALSE(fs::exists(v.staging / ".pvheartbeat.tmp"));
  // A phase change has to reach the file, so it is refused after retirement, while a plain beat is
  // still accepted.
  EXPECT_EQ(run.err("main", "preserve_session_set_phase", phase_args(id, "committing")), "heartbeat_retired");
  // Beats go on without a file, also after a new attachment.
  run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), "dev-1", "setup"));
  EXPECT_EQ(run.ok("main", "preserve_session_heartbeat", session(id)), Json());
  // An attachment normally makes the next beat write at once. Retirement outlasts it, so no file
  // comes back.
  EXPECT_FALSE(heartbeat_in(v.staging));
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(id)), Json());

  // A deletion that fails answers the system's text; the temp file is then not tried.
  fs::create_directories(v.staging / ".pvheartbeat" / "inside");
  // A folder now stands where the heartbeat file would be, which makes the deletion fail. The
  // command tries the heartbeat first and stops there, so this temp file survives. It also shows
  // that retiring a second time deletes again instead of returning early.
  write_file(v.staging / ".pvheartbeat.tmp", "half");
  EXPECT_EQ(run.err("main", "preserve_session_retire_heartbeat_file", session(id)), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(v.staging / ".pvheartbeat.tmp"));
}

// An accepted name is ".pvstage_", a name that is not empty, "_", exactly 13 digits and ".tmp" in
// lower case. The digits are taken after the last underscore: "my_nb" is a fine name, but "_12" at
// the end is not. The folder must lie directly beside the source notebook; inside the notebook
// counts as outside the vault.
TEST(PreserveCommandsHeadless, StagingNamesAndTheirFolder) {
  Vault v;
  TempDir elsewhere;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.begin(run).value("sessionId", "");
  const std::string root = v.root.str();
  // A path that ends in no usable name, such as "/" or one ending in "..", is an invalid path and
  // not an invalid name. Trailing and doubled slashes are tolerated.
  struct Case {
    std::string path;
    std::string error;  // empty: attaches
  } cases[] = {
      {root + "/.pvstage__1700000000000.tmp", "invalid_staging_name"},
      {root + "/.pvstage_nb_170000000000.tmp", "invalid_staging_name"},
      {root + "/.pvstage_nb_17000000000000.tmp", "invalid_staging_name"},
      {root + "/.pvstage_nb_1700000000000.TMP", "invalid_staging_name"},
      {root + "/.pvstage_nb_1700000000000_12.tmp", "invalid_staging_name"},
      {root + "/nb-q", "invalid_staging_name"},
      {"/", "invalid_staging_path"},
      {root + "/.pvstage_nb_1700000000000.tmp/..", "invalid_staging_path"},
      {root + "/.pvstage_my_nb_1700000000000.tmp", ""},
      {root + "/.pvstage_nb_1700000000000.tmp/", ""},
      {root + "//.pvstage_nb_1700000000000.tmp", ""},
      {elsewhere.str() + "/.pvstage_nb_1700000000000.tmp", "staging_outside_vault"},
      {v.nb + "/.pvstage_nb_1700000000000.tmp", "staging_outside_vault"},
  };
  // One session takes several attachments in a row, and a refused one does not end it. Attaching
  // creates no folder, so the accepted cases leave nothing behind for the steps below.
  for (const Case& c : cases) {
    const Json args = attach_args(id, c.path, "dev-1", "setup");
    if (c.error.empty()) {
      EXPECT_EQ(run.ok("main", "preserve_session_attach_staging", args), Json()) << c.path;
    } else {
      EXPECT_EQ(run.err("main", "preserve_session_attach_staging", args), c.error) << c.path;
    }
  }
  // The name is judged before the session is looked up.
  EXPECT_EQ(run.err("main", "preserve_session_attach_staging", attach_args("unknown", root + "/nb", nullptr, nullptr)),
            "invalid_staging_name");
  // The same unknown id with a well-formed name gets past the name check and fails on the session
  // instead.
  EXPECT_EQ(
      run.err("main", "preserve_session_attach_staging", attach_args("unknown", v.staging.string(), nullptr, nullptr)),
      "session_not_found");

  // "remove" takes the source's encryption fingerprint into the heartbeat file.
  write_file(v.nb + "/.notebookinfo", R"({"encryption":{"salt":"abc"}})");
  // The notebook info must be in place before this attachment. The fingerprint is "enc:" followed
  // by the SHA-256 of the salt, here of "abc".
  run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), "dev-1", "remove"));
  // "mark" is the only key of the reply. Its value is left open, since it may depend on the file
  // system; the test of the ignore mark pins it down.
  EXPECT_EQ(run.ok("main", "preserve_staging_create_marked", session(id)).size(), 1u);
  // An existing folder is refused even though this very session created it.
  EXPECT_EQ(run.err("main", "preserve_staging_create_marked", session(id)), "staging_create_failed: exists");
  run.ok("main", "preserve_session_heartbeat", session(id));
  Json file = *heartbeat_in(v.staging);
  EXPECT_EQ(file["direction"], "remove");
  EXPECT_EQ(file["sourceFingerprint"], kAbcFingerprint);
  EXPECT_TRUE(
      keys_in_order(read_file(v.staging / ".pvheartbeat"), {"deviceInstallId", "direction", "sourceFingerprint"}));
  // Each row lacks one thing the fingerprint needs: the direction "remove", an encryption entry, a
  // salt that is not empty, or readable JSON. None of them makes the attachment or the beat fail.
  struct Absent {
    std::string info;
    Json device, direction;
  } absent[] = {
      {R"({"encryption":{"salt":"abc"}})", "", ""},            // empty texts are absent
      {R"({"encryption":{"salt":"abc"}})", nullptr, "setup"},  // only "remove" takes it
      {R"({"persistentId":"p-1"})", "dev-1", "remove"},        // no encryption
      {R"({"encryption":{"salt":""}})", "dev-1", "remove"},   {"not json", "dev-1", "remove"},
  };
  for (const Absent& a : absent) {
    write_file(v.nb + "/.notebookinfo", a.info);
    // The clock stands still in this test, so only the new attachment makes the following beat
    // write. The first row has to drop the fingerprint that the file still holds from the "remove"
    // attachment above.
    run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), a.device, a.direction));
    run.ok("main", "preserve_session_heartbeat", session(id));  // written at once after an attachment
    Json got = *heartbeat_in(v.staging);
    EXPECT_FALSE(got.contains("sourceFingerprint")) << a.info;
    EXPECT_EQ(got.contains("deviceInstallId"), a.device == "dev-1") << a.info;
    EXPECT_EQ(got.contains("direction"), a.direction != "") << a.info;
    // A missing direction reads as "" here, which matches the row that passes an empty text.
    EXPECT_EQ(got.value("direction", ""), a.direction.get<std::string>()) << a.info;
  }
  // The last way to have no fingerprint: the info file itself is gone.
  fs::remove(v.nb + "/.notebookinfo");
  run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), "dev-1", "remove"));
  run.ok("main", "preserve_session_heartbeat", session(id));
  EXPECT_FALSE(heartbeat_in(v.staging)->contains("sourceFingerprint"));
}

TEST(PreserveCommandsHeadless, TheIgnoreMarkAndTheHeartbeatFilesOfAFolder) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  // Without user attributes the mark cannot be stored, so the whole test is skipped, the heartbeat
  // file cases further down included.
  QM_SKIP_UNLESS(keeps_user_attributes(v.root.str()), kNoUserAttributes);
  const std::string id = v.begin(run).value("sessionId", "");
  run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), nullptr, nullptr));
  EXPECT_EQ(run.ok("main", "preserve_staging_create_marked", session(id)), Json({{"mark", "confirmed"}}));
  EXPECT_TRUE(marked(v.staging));
  EXPECT_EQ(run.ok("main", "preserve_clear_dropbox_ignored", {{"path", v.staging.string()}}), Json());
  EXPECT_FALSE(marked(v.staging));
  // Clearing the mark accepts a staging folder, but removing heartbeat files does not: that
  // folder's heartbeat belongs to a session and goes through retirement.
  EXPECT_EQ(run.err("main", "preserve_remove_heartbeat_files", path_args(v.staging.string())),
            "not_a_final_notebook_folder");

  // Made by hand under the destination's name, since no command in this test turns the staging
  // folder into the final one.
  const fs::path final_dir = v.root / "nb-q";
  fs::create_directories(final_dir);
  ASSERT_TRUE(os::set_xattr(final_dir.string(), os::kDropboxIgnoredAttr, "1").ok());
  EXPECT_EQ(run.ok("main", "preserve_clear_dropbox_ignored", {{"path", final_dir.string() + "/"}}), Json());
  EXPECT_FALSE(marked(final_dir));
  EXPECT_EQ(run.ok("main", "preserve_clear_dropbox_ignored", {{"path", final_dir.string()}}), Json());  // none there
  write_file(final_dir / "file", "");
  // key is separate because the two commands name their path argument differently. ".trash" does
  // not exist, yet it answers "not_a_final_notebook_folder" and not "not_a_directory", so the name
  // is judged before the disk is looked at.
  struct Case {
    std::string cmd, key, path, error;
  } cases[] = {
      {"preserve_clear_dropbox_ignored", "path", "/", "invalid_path"},
      {"preserve_clear_dropbox_ignored", "path", final_dir.string() + "/..", "invalid_path"},
      {"preserve_clear_dropbox_ignored", "path", (final_dir / "file").string(), "not_a_directory"},
      {"preserve_clear_dropbox_ignored", "path", (final_dir / "gone").string(), "not_a_directory"},
      {"preserve_remove_heartbeat_files", "notebookPath", "/", "invalid_path"},
      {"preserve_remove_heartbeat_files", "notebookPath", final_dir.string() + "/..", "invalid_path"},
      {"preserve_remove_heartbeat_files", "notebookPath", (v.root / ".trash").string(), "not_a_final_notebook_folder"},
      {"preserve_remove_heartbeat_files", "notebookPath", (final_dir / "file").string(), "not_a_directory"},
      {"preserve_remove_heartbeat_files", "notebookPath", (final_dir / "gone").string(), "not_a_directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(run.err("main", c.cmd, {{c.key, c.path}}), c.error) << c.cmd << " " << c.path;

  write_file(final_dir / ".pvheartbeat", "{}");
  write_file(final_dir / ".pvheartbeat.tmp", "{}");
  EXPECT_EQ(run.ok("main", "preserve_remove_heartbeat_files", path_args(final_dir.string())), Json());
  EXPECT_FALSE(fs::exists(final_dir / ".pvheartbeat"));
  EXPECT_FALSE(fs::exists(final_dir / ".pvheartbeat.tmp"));
  // Nothing is left to remove by now, and that is a success, so the command can be repeated.
  EXPECT_EQ(run.ok("main", "preserve_remove_heartbeat_files", path_args(final_dir.string())), Json());
  // A failure on the temp file leaves the heartbeat in place.
  fs::create_directories(final_dir / ".pvheartbeat.tmp" / "inside");
  // The order is the reverse of retiring a session: here the temp file goes first, and a failure
  // there ends the command before the heartbeat is touched.
  write_file(final_dir / ".pvheartbeat", "{}");
  EXPECT_EQ(run.err("main", "preserve_remove_heartbeat_files", path_args(final_dir.string())),
            "remove_heartbeat_failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(final_dir / ".pvheartbeat"));
}

TEST(PreserveCommandsHeadless, ACrashBeforeTheRenameKeepsTheLastCompleteHeartbeat) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.staged(run);
  run.ok("main", "preserve_session_heartbeat", session(id));
  const std::string before = read_file(v.staging / ".pvheartbeat");
  run.hook(fault("preserve.heartbeat.before_rename=crash"));
  // Makes the next beat due. Without this step the beat would only be counted and never reach the
  // fault point before the rename.
  run.hook(advance(300000));
  // Announced before the call, because the program ends with this code in the middle of it.
  run.expect_exit(86);
  EXPECT_EQ(run.call("main", "preserve_session_heartbeat", session(id)), Json());  // no reply: it ended
  EXPECT_EQ(read_file(v.staging / ".pvheartbeat"), before);
  // The temp file already holds the complete new heartbeat with seq 2, while the final name still
  // has seq 1. The content is written first and only the rename puts it in place, so a reader of
  // the final name sees a whole file.
  EXPECT_EQ(Json::parse(read_file(v.staging / ".pvheartbeat.tmp"))["seq"], 2);
}

TEST(PreserveCommandsHeadless, AFailedRenameKeepsTheSessionActive) {
  Vault v;
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.staged(run);
  // Makes one rename fail with error 5; the phase change at the end writes through the same step
  // and succeeds.
  run.hook(fault("preserve.heartbeat.rename=fail:5*1"));
  EXPECT_EQ(run.err("main", "preserve_session_heartbeat", session(id)),
            "heartbeat_write_failed: Input/output error (os error 5)");
  EXPECT_FALSE(heartbeat_in(v.staging));
  EXPECT_EQ(run.ok("main", "preserve_session_check", session(id)), Json());
  // The failed beat counted as seq 1 and also started the interval, so this one, seq 2, is
  // accepted without a new try at writing.
  EXPECT_EQ(run.ok("main", "preserve_session_heartbeat", session(id)), Json());  // the next write is not yet due
  EXPECT_FALSE(heartbeat_in(v.staging));
  // A phase change does not wait for the interval. It brings the file into being at last, with seq
  // 3.
  run.ok("main", "preserve_session_set_phase", phase_args(id, "committing"));
  EXPECT_EQ((*heartbeat_in(v.staging))["seq"], 3);
}

TEST(PreserveCommandsHeadless, AFolderLeftUnmarkedByACrashExistsForTheNextRun) {
  Vault v;
  {
    // The fault is set when the program starts. The block ends this program before a second one
    // opens the same data folder.
    Program run(v.data.str(), "preserve.staging.after_mkdir=crash", kManualClock);
    const std::string id = v.begin(run).value("sessionId", "");
    run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), nullptr, nullptr));
    run.expect_exit(86);
    EXPECT_EQ(run.call("main", "preserve_staging_create_marked", session(id)), Json());
  }
  EXPECT_TRUE(fs::is_directory(v.staging));
  // Also holds where user attributes are not supported, so this test needs no skip.
  EXPECT_FALSE(marked(v.staging));
  Program run(v.data.str(), "", kManualClock);
  const std::string id = v.begin(run).value("sessionId", "");
  run.ok("main", "preserve_session_attach_staging", attach_args(id, v.staging.string(), nullptr, nullptr));
  // The new run attaches the same path without trouble, but does not adopt the folder the crash
  // left there: creating it is refused, and the folder stays unmarked.
  EXPECT_EQ(run.err("main", "preserve_staging_create_marked", session(id)), "staging_create_failed: exists");
}

}  // namespace
}  // namespace quillmar::preserve
