// The preservation session registry against real folders (the attach check resolves them).
#include "quillmar/preserve/session_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "quillmar/keys/eviction.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

// The fixture builds a source folder inside a vault and a second folder outside it, and the tests
// add sessions to a registry that is reached through free functions. A session is inserted under
// its id, may be bound to a staging folder, and can be aborted or removed; snapshots show its
// fields after each step. The registry outlives a single test, so sessions started through begin
// are remembered and removed at the end. Ids inserted in another way would have to be removed by
// the test itself.
struct Registry : ::testing::Test {
  Registry() {
    std::filesystem::create_directories(vault / "Source");
    std::filesystem::create_directories(tmp / "Other");
  }
  // The result is ignored because a test may already have removed its session.
  ~Registry() override {
    for (const auto& id : ids) (void)preserve_session_remove(id);
  }
  // Inserts a session with a plain source at Vault/Source, an encrypted destination, token 7 and
  // main as the only holder. Only the two notebook ids vary.
  std::string begin(const std::string& source_id, const std::string& dest_id) {
    std::string id = random_hex_id();
    preserve_session_insert(id, {(vault / "Source").string(), source_id, false}, dest_id, true, "7", read_clock(),
                            {"main"});
    ids.push_back(id);
    return id;
  }
  // The snapshot is used without a check, so the id must belong to a live session.
  SessionState state(const std::string& id) { return preserve_session_snapshot(id)->state; }

  testing::TempDir tmp;
  // This initializer reads tmp, so tmp has to stay declared before it.
  std::filesystem::path vault = tmp / "Vault";
  std::vector<std::string> ids;
};

TEST_F(Registry, IdsAreThirtyTwoLowerHexDigits) {
  const std::string id = random_hex_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, random_hex_id());
  // The suffix is joined to the file name as it is, with no separator in between.
  EXPECT_EQ(path_with_suffix("/v/n/notes.db", "-wal"), "/v/n/notes.db-wal");
}

TEST_F(Registry, AnInsertedSessionStartsActiveAndIsReplacedByItsId) {
  const std::string id = begin("src", "dst");
  auto s = preserve_session_snapshot(id);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->phase, "staging");
  EXPECT_EQ(s->state, SessionState::kActive);
  EXPECT_EQ(s->holders, std::set<std::string>{"main"});
  // A new session counts its creation as its first beat.
  EXPECT_EQ(s->clock.last_beat_ms, s->clock.created_ms);
  // Inserting under an existing id replaces the whole session and raises no error; the token,
  // source path and destination read below all come from this second call.
  preserve_session_insert(id, {"/elsewhere/B", "b", true}, "c", false, "8", read_clock(), {});
  EXPECT_EQ(preserve_session_snapshot(id)->lease_token, "8");
  EXPECT_EQ(preserve_session_source_path(id), "/elsewhere/B");
  auto removed = preserve_session_remove(id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->dest_notebook_id, "c");
  // Removal hands the session to the first caller, and a second removal finds nothing.
  EXPECT_FALSE(preserve_session_remove(id));
  EXPECT_FALSE(preserve_session_source_path(id));
}

// Calls that return a status report session_not_found. Those that return nothing must simply do
// nothing, and marking by notebook reports 0 sessions.
TEST_F(Registry, UnknownIds) {
  const std::string id = "0123";
  EXPECT_EQ(preserve_session_snapshot(id).status().message(), "session_not_found");
  EXPECT_EQ(preserve_session_attach_staging_core(id, (vault / "x").string(), {}, {}, {}).message(),
            "session_not_found");
  EXPECT_EQ(preserve_session_retire_heartbeat_dir(id).status().message(), "session_not_found");
  preserve_session_retire_heartbeat(id);
  preserve_session_request_finalize_cancel(id);
  preserve_session_record_abort(id, SessionState::kLeaseLost);
  EXPECT_EQ(mark_preserve_sessions_of_notebook("nobody"), 0u);
}

// A staging folder is accepted when its parent, once resolved, is the folder that holds the
// source. None of the staging folders exists on disk, so the check does not ask for that.
TEST_F(Registry, AttachWantsAFolderBesideTheSource) {
  const std::string id = begin("src", "dst");
  const std::string v = vault.string();
  struct Case {
    std::string staging;
    bool accepted;
  };
  const Case cases[] = {
      {v + "/.pvstage_Source_1700000000000.tmp", true},
      {v + "//.pvstage_Source_1700000000000.tmp/", true},  // repeated and trailing separators
      {v + "/./.pvstage_x.tmp", true},
      {v + "/Source/../.pvstage_x.tmp", true},
      {(tmp / "Other" / ".pvstage_x.tmp").string(), false},
      {(tmp / "VAULT" / ".pvstage_x.tmp").string(), false},  // another folder on Linux
      {v + "/Source/.pvstage_x.tmp", false},
      {"/", false},
      {".pvstage_x.tmp", false},
  };
  // All rows attach to the same session, so each accepted row replaces the binding of the one
  // before.
  for (const Case& c : cases) {
    Status s = preserve_session_attach_staging_core(id, c.staging, std::string("dev"), std::string("setup"), {});
    EXPECT_EQ(s.ok(), c.accepted) << c.staging << ": " << s.message();
    EXPECT_EQ(s.message(), c.accepted ? "" : "staging_outside_vault") << c.staging;
  }
  // A refused attach left the last accepted binding alone.
  EXPECT_EQ(preserve_session_snapshot(id)->staging_path, v + "/Source/../.pvstage_x.tmp");
}

TEST_F(Registry, AttachReplacesEveryFieldAndRearmsTheHeartbeat) {
  const std::string id = begin("src", "dst");
  const std::string staging = (vault / ".pvstage_Source_1.tmp").string();
  ASSERT_TRUE(
      preserve_session_attach_staging_core(id, staging, std::string("dev1"), std::string("remove"), std::string("fp"))
          .ok());
  auto s = *preserve_session_snapshot(id);
  EXPECT_EQ(s.device_install_id, "dev1");
  EXPECT_EQ(s.direction, "remove");
  EXPECT_EQ(s.source_fingerprint, "fp");
  EXPECT_FALSE(s.clock.last_heartbeat_write_at);
  // The second attach does not merge with the first: an empty device id is stored as none, and the
  // omitted direction and fingerprint clear the earlier values.
  ASSERT_TRUE(preserve_session_attach_staging_core(id, staging, std::string(""), {}, {}).ok());
  s = *preserve_session_snapshot(id);
  EXPECT_FALSE(s.device_install_id);
  EXPECT_FALSE(s.direction);
  EXPECT_FALSE(s.source_fingerprint);
  // One call both returns the staging folder and marks the heartbeat as retired.
  EXPECT_EQ(*preserve_session_retire_heartbeat_dir(id), staging);
  EXPECT_TRUE(preserve_session_snapshot(id)->heartbeat_retired);
}

// Repeated and trailing separators make no difference, but letter case and the leading slash do.
// The parent folder of a staging folder does not count as in use.
TEST_F(Registry, StagingInUseComparesComponentsExactly) {
  const std::string id = begin("src", "dst");
  const std::string v = vault.string();
  ASSERT_TRUE(preserve_session_attach_staging_core(id, v + "/.pvstage_A.tmp", {}, {}, {}).ok());
  struct Case {
    std::string path;
    bool in_use;
  };
  const Case cases[] = {
      {v + "/.pvstage_A.tmp", true},
      {v + "/.pvstage_A.tmp/", true},
      {v + "//.pvstage_A.tmp", true},
      {v + "/.pvstage_a.tmp", false},
      {v + "\\.pvstage_A.tmp", false},  // a backslash is part of a name here
      {v.substr(1) + "/.pvstage_A.tmp", false},
      {v, false},
  };
  for (const Case& c : cases) EXPECT_EQ(preserve_staging_in_use(c.path), c.in_use) << c.path;
}

// The first abort reason stays, whatever is recorded later. A cancel request is kept in a flag of
// its own and is still accepted after the abort.
TEST_F(Registry, AnAbortReasonIsSticky) {
  const std::string id = begin("src", "dst");
  preserve_session_record_abort(id, SessionState::kHeartbeatStale);
  preserve_session_record_abort(id, SessionState::kLeaseLost);
  EXPECT_EQ(state(id), SessionState::kHeartbeatStale);
  EXPECT_EQ(abort_reason(state(id)), "heartbeat-stale");
  preserve_session_request_finalize_cancel(id);
  EXPECT_TRUE(preserve_session_snapshot(id)->finalize_cancel_requested);
}

TEST_F(Registry, DetachingAKeyAbortsTheSessionsOfItsNotebook) {
  keys::EvictionHandlers h;
  h.mark_preserve_sessions_of_notebook = [](const std::string& nb) { (void)mark_preserve_sessions_of_notebook(nb); };
  // The handlers are global to the keys module, so they are cleared again below, before other
  // tests can run with them.
  keys::set_eviction_handlers(h);
  const std::string as_source = begin("nb1", "nb2");
  const std::string as_dest = begin("nb3", "nb1");
  const std::string stale = begin("nb1", "nb4");
  const std::string other = begin("nb5", "nb6");
  // This session is aborted beforehand to show that detaching the key does not overwrite its
  // reason.
  preserve_session_record_abort(stale, SessionState::kHeartbeatStale);
  keys::mark_preserve_sessions_of_notebook("nb1");
  keys::set_eviction_handlers({});
  EXPECT_EQ(abort_reason(state(as_source)), "aborted-locked");
  EXPECT_EQ(abort_reason(state(as_dest)), "aborted-locked");
  EXPECT_EQ(abort_reason(state(stale)), "heartbeat-stale");
  EXPECT_EQ(state(other), SessionState::kActive);
  // The count covers every session that has nb1 on either side, including those already aborted,
  // hence 3 and not 0.
  EXPECT_EQ(mark_preserve_sessions_of_notebook("nb1"), 3u);
}

}  // namespace
}  // namespace quillmar::preserve
