// Preservation sessions through the real program in headless mode: begin and end on real
// notebooks, the reads and writes the lease lets through, the key refusals and their
// rollback, the hold handshake between windows, and a begin whose close job fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preserve_program.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

using quillmar::testing::TempDir;
using namespace quillmar::preserve::test_program;

// Each test starts a Program on its own temporary data folder, makes a plain notebook and then
// sends commands in the name of a window label such as main or note-a. A begin takes the lease on
// the source notebook, asks the registered windows to hold, and returns the session id that the
// later status, acknowledge and end commands need. Replies are checked together with the events of
// the latest command, so an events check must directly follow the command it is about. Several
// tests prove a lease gone by opening and writing the notebook again.
TEST(PreserveSessionHeadless, BeginLeasesThePlainNotebookAndEndGivesItBack) {
  TempDir data, nb;
  Program run(data.str());
  make_plain_notebook(run, nb.str());
  run.ok("main", "notes_db_open", path_args(nb.str()));

  // The two false flags say that neither source nor destination is encrypted, so this begin needs
  // no registered key.
  Json begun = run.ok("main", "preserve_session_begin", begin_args(ref(nb.str(), "nb-p", false), "nb-q", false));
  const std::string id = begun.value("sessionId", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token travels as decimal text, not as a JSON number, and must not be 0.
  const std::string token = begun.value("leaseToken", "");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(token, "0");
  EXPECT_GT(begun.value("createdAtUtcMs", 0LL), 0);
  EXPECT_EQ(begun["holdRequested"], Json::array());
  // The order of the fields is checked on the raw reply text, as the checks above look each field
  // up by name.
  EXPECT_TRUE(keys_in_order(run.raw_reply(), {"sessionId", "leaseToken", "createdAtUtcMs", "holdRequested"}))
      << run.raw_reply();
  ASSERT_EQ(run.raw_events().size(), 1u);
  EXPECT_TRUE(keys_in_order(run.raw_events()[0], {"sessionId", "notebookPath", "pending", "allAcked"}));
  // Nobody registered for holds: the request still goes out, with nothing pending.
  EXPECT_EQ(run.events(),
            std::vector<Json>({event(
                "preserve-hold-request",
                {{"sessionId", id}, {"notebookPath", nb.str()}, {"pending", Json::array()}, {"allAcked", true}})}));

  // Reads run on the lent connection; a write without the token is refused.
  EXPECT_EQ(run.ok("main", "notes_db_count_notes", path_args(nb.str())), Json(1));
  EXPECT_EQ(run.err("main", "notes_db_update_updated_at", write_args(nb.str())), "notes_db_preserving");
  // The same window cannot begin a second session on it.
  EXPECT_EQ(run.err("main", "preserve_session_begin", begin_args(ref(nb.str(), "nb-p", false), "nb-r", false)),
            "notes_db_preserving");

  EXPECT_EQ(run.ok("main", "preserve_session_end", {{"sessionId", id}}), Json());
  // The order matters here: the holds are released before the notice that the notebook is free
  // again.
  EXPECT_EQ(run.events(),
            std::vector<Json>({event("preserve-hold-release", id), event("notes-db-recovery-ended", nb.str())}));
  // Ending can be repeated. An id that has already ended and one that was never issued both get
  // the null reply and cause no events.
  EXPECT_EQ(run.ok("main", "preserve_session_end", {{"sessionId", id}}), Json());
  EXPECT_TRUE(run.events().empty());
  EXPECT_EQ(run.ok("main", "preserve_session_end", {{"sessionId", "never-issued"}}), Json());
  EXPECT_TRUE(run.events().empty());

  // The notebook is opened again before the write; the same update that the lease refused now goes
  // through and returns 1.
  run.ok("main", "notes_db_open", path_args(nb.str()));
  EXPECT_EQ(run.ok("main", "notes_db_update_updated_at", write_args(nb.str())), Json(1));
  EXPECT_EQ(run.ok("main", "preserve_hold_status", {{"sessionId", nullptr}}), Json::array());
}

// A lease lasts no longer than the window that began it. While note-a is open, a second begin is
// refused for note-a itself as well as for main; once note-a is destroyed, main can begin with the
// same arguments.
TEST(PreserveSessionHeadless, ALeaseOfAClosedWindowGivesWay) {
  TempDir data, nb;
  Program run(data.str());
  make_plain_notebook(run, nb.str());
  const Json args = begin_args(ref(nb.str(), "nb-p", false), "nb-q", false);
  const std::string first = run.ok("note-a", "preserve_session_begin", args).value("sessionId", "");
  EXPECT_EQ(run.err("note-a", "preserve_session_begin", args), "notes_db_preserving");
  EXPECT_EQ(run.err("main", "preserve_session_begin", args), "notes_db_preserving");
  run.destroy("note-a");
  // Without this wait the next begin could run before the lease has ended and still get
  // notes_db_preserving.
  run.wait_event("notes-db-recovery-ended");  // the window's lease ended with it
  Json second = run.ok("main", "preserve_session_begin", args);
  EXPECT_NE(second.value("sessionId", ""), first);
  EXPECT_EQ(run.err("main", "notes_db_update_updated_at", write_args(nb.str())), "notes_db_preserving");
  run.ok("main", "preserve_session_end", {{"sessionId", second["sessionId"]}});
  // The first session lost its lease with its window; ending it touches nothing else.
  run.ok("main", "preserve_session_end", {{"sessionId", first}});
  // Only the last end shows up here: it releases the holds of the first session but sends no
  // notes-db-recovery-ended, since that session had no lease left to give back.
  EXPECT_EQ(run.events(), std::vector<Json>({event("preserve-hold-release", first)}));
}

// A refused begin must give back the source it leased, so each case expects
// notes-db-recovery-ended for the source path, even when it is the destination key that is
// missing.
TEST(PreserveSessionHeadless, KeyRefusalsUndoTheSessionAndTheLease) {
  TempDir data, plain, enc1, enc2;
  Program run(data.str());
  make_plain_notebook(run, plain.str());
  // Two encrypted notebooks that share one key: the second unlocks with the first's material.
  Json created =
      run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-e1"}, {"password", "pass phrase"}});
  // Salt, parameters, wrapped key and verify blob are taken over from nb-e1, so the same password
  // yields the same master key for nb-e2. The two ids differ, yet their keys collide.
  run.ok("main", "unlock_with_password_and_register",
         {{"notebookId", "nb-e2"},
          {"password", "pass phrase"},
          {"saltHex", created["salt"]},
          {"argon2Params", created["argon2_params"]},
          {"passwordWrappedKey", created["password_wrapped_key"]},
          {"verifyBlob", created["verify_blob"]}});

  // No notebook is made in enc1 or enc2, and nb-locked is never registered: the expected errors
  // follow from ids and keys alone. The path is the source folder that the event must name.
  struct Case {
    const char* name;
    Json args;
    std::string error;
    std::string path;
  } cases[] = {
      {"same id, plain", begin_args(ref(plain.str(), "nb-p", false), "nb-p", false), "preserve_key_collision",
       plain.str()},
      {"same key", begin_args(ref(enc1.str(), "nb-e1", true), "nb-e2", true), "preserve_key_collision", enc1.str()},
      {"same id, encrypted", begin_args(ref(enc1.str(), "nb-e1", true), "nb-e1", true), "preserve_key_collision",
       enc1.str()},
      {"locked source", begin_args(ref(enc2.str(), "nb-locked", true), "nb-new", false), "aborted-locked", enc2.str()},
      {"locked destination", begin_args(ref(plain.str(), "nb-p", false), "nb-locked", true), "aborted-locked",
       plain.str()},
  };
  // The cases share one program, and the plain and enc1 folders each serve twice. A lease left
  // over from an earlier case would turn a later refusal into notes_db_preserving.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.err("main", "preserve_session_begin", c.args), c.error);
    // The single event also shows that the refusal comes before a hold request is sent.
    EXPECT_EQ(run.events(), std::vector<Json>({event("notes-db-recovery-ended", c.path)}));
    EXPECT_EQ(run.ok("main", "preserve_hold_status", Json::object()), Json::array());
  }
  // No lease is left behind: the plain notebook opens and takes writes.
  run.ok("main", "notes_db_open", path_args(plain.str()));
  EXPECT_EQ(run.ok("main", "notes_db_update_updated_at", write_args(plain.str())), Json(1));
}

// Holders are the windows that are both registered and open when the session begins. note-a
// registers twice and is still listed once.
TEST(PreserveSessionHeadless, HoldsWaitForTheRegisteredOpenWindows) {
  TempDir data, nb;
  Program run(data.str());
  make_plain_notebook(run, nb.str());
  run.ok("main", "preserve_hold_register", Json::object());
  run.ok("note-a", "preserve_hold_register", Json::object());
  run.ok("note-a", "preserve_hold_register", Json::object());
  run.ok("compact-b", "preserve_hold_status", Json::object());  // open, never registered

  Json begun = run.ok("main", "preserve_session_begin", begin_args(ref(nb.str(), "nb-p", false), "nb-q", false));
  const std::string id = begun.value("sessionId", "");
  EXPECT_EQ(begun["holdRequested"], Json({"main", "note-a"}));
  // Builds the expected status from the pending list alone: allAcked is true exactly when nobody
  // is pending.
  auto status = [&](const Json& pending) {
    return Json{{"sessionId", id}, {"notebookPath", nb.str()}, {"pending", pending}, {"allAcked", pending.empty()}};
  };
  EXPECT_EQ(run.events(), std::vector<Json>({event("preserve-hold-request", status({"main", "note-a"}))}));

  // Acknowledgements from a window that is no holder, and for unknown ids, change nothing.
  EXPECT_EQ(run.ok("compact-b", "preserve_hold_ack", {{"sessionId", id}}), Json());
  EXPECT_EQ(run.ok("main", "preserve_hold_ack", {{"sessionId", "unknown"}}), Json());
  EXPECT_EQ(run.ok("main", "preserve_hold_status", {{"sessionId", id}}), Json::array({status({"main", "note-a"})}));
  EXPECT_EQ(run.ok("main", "preserve_hold_ack", {{"sessionId", id}}), Json());
  // An acknowledgement counts for the calling window only, so main drops out and note-a stays
  // pending.
  EXPECT_EQ(run.ok("main", "preserve_hold_status", {{"sessionId", id}}), Json::array({status({"note-a"})}));
  // note-a never acknowledges. Destroying it removes it from pending, which is enough to make
  // allAcked true.
  run.destroy("note-a");
  EXPECT_EQ(run.ok("main", "preserve_hold_status", Json::object()), Json::array({status(Json::array())}));
  EXPECT_EQ(run.ok("main", "preserve_hold_status", {{"sessionId", "unknown"}}), Json::array());
  run.ok("main", "preserve_session_end", {{"sessionId", id}});
  EXPECT_EQ(run.ok("main", "preserve_hold_status", Json::object()), Json::array());
}

// Neither holder acknowledges, and only main is destroyed, yet pending must become empty: closing
// main takes note-a along.
TEST(PreserveSessionHeadless, ClosingMainClosesEveryHolder) {
  TempDir data, nb;
  Program run(data.str());
  make_plain_notebook(run, nb.str());
  run.ok("note-a", "preserve_hold_register", Json::object());
  run.ok("main", "preserve_hold_register", Json::object());
  Json begun = run.ok("note-a", "preserve_session_begin", begin_args(ref(nb.str(), "nb-p", false), "nb-q", false));
  EXPECT_EQ(begun["holdRequested"], Json({"main", "note-a"}));
  run.destroy("main");
  // The question comes from compact-b, as main and note-a are closed by now. The session is still
  // listed although the window that began it is gone.
  Json status = run.ok("compact-b", "preserve_hold_status", {{"sessionId", begun["sessionId"]}});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["pending"], Json::array());
  EXPECT_EQ(status[0]["allAcked"], true);
}

TEST(PreserveSessionHeadless, ABeginWhoseCloseJobFailsEndsItsLease) {
  TempDir data, nb;
  // The second argument arms a fault that makes the close job of the begin throw.
  Program run(data.str(), "preserve.begin.close_job=throw");
  make_plain_notebook(run, nb.str());
  run.ok("main", "notes_db_open", path_args(nb.str()));
  const std::string error =
      run.err("main", "preserve_session_begin", begin_args(ref(nb.str(), "nb-p", false), "nb-q", false));
  EXPECT_EQ(error, "blocking task failed: injected fault at preserve.begin.close_job");
  // The lease is given back and no hold request has gone out, so no window is left holding for a
  // session that never started.
  EXPECT_EQ(run.events(), std::vector<Json>({event("notes-db-recovery-ended", nb.str())}));
  EXPECT_EQ(run.ok("main", "preserve_hold_status", Json::object()), Json::array());
  run.ok("main", "notes_db_open", path_args(nb.str()));
  EXPECT_EQ(run.ok("main", "notes_db_update_updated_at", write_args(nb.str())), Json(1));
}

}  // namespace
}  // namespace quillmar::preserve
