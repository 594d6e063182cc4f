// Apply and commit through the real dispatcher on real files: the session rules of a
// batch (an unreadable list keeps the session, a failed batch or a locked notebook ends
// it, later batches see earlier ones) and one table of commit outcomes, each leaving no
// clone file behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>

#include "clone_fixture.h"
#include "quillmar/clone/clone_session.h"
#include "quillmar/platform/faults.h"

namespace quillmar::clone {
namespace {

using namespace testing;
using quillmar::testing::read_file;
using quillmar::testing::write_file;

constexpr const char* kFolios =
    "CREATE TABLE folios(id TEXT PRIMARY KEY, name TEXT); INSERT INTO folios VALUES ('f1', 'a'), ('f2', 'b'), ('f3', "
    "'c');";

// Builds the three source notebooks once per test; the clones read them, so many sessions can
// start from the same folders. All carry user version 12, inside the range 9 to 18 that begin
// accepts. It keeps a reference to the fixture, so it must be declared after it.
struct Sources {
  explicit Sources(CloneFixture& f) : f(f) {
    make_db(f.root / "src", "", kSmallSchema, 12);
    make_db(f.root / "srcf", "", std::string(kSmallSchema) + kFolios, 12);
    make_db(f.root / "srck", "ka", kSmallSchema, 12);
  }
  // Begins a clone of source `name` into a new reserved folder; the session id.
  std::string begin(const std::string& name, const fs::path& dest, const std::string& dest_key) {
    // Must agree with the keys given to make_db above: `srck` is the one encrypted source. An
    // empty key means a plain database here and in open_db.
    const std::string src_key = name == "srck" ? "ka" : "";
    // Taken from the file just before begin, because begin refuses a digest that does not match
    // the source.
    const std::string digest = digest_of((f.root / name / "notes.db").string(), src_key);
    // A plain side still needs a notebook id in its reference. "p" and "q" are registered nowhere,
    // which does no harm while `encrypted` is false.
    const Json r =
        f.ok("notes_db_clone_begin", {{"src", ref(f.root / name, src_key.empty() ? "p" : src_key, !src_key.empty())},
                                      {"dest", ref(dest, dest_key.empty() ? "q" : dest_key, !dest_key.empty())},
                                      {"expectedDigest", digest}});
    return r.value("sessionId", "");
  }
  CloneFixture& f;
};

// The operations come as JSON text and are parsed here, so an operation the command does not know
// still goes out as valid JSON and is refused by the command, not by the test.
Json apply_args(const std::string& id, const std::string& ops) {
  return {{"sessionId", id}, {"ops", Json::parse(ops)}};
}

// Plays the unlocking and locking of a notebook by editing the key index that the commands read.
// The guard lasts until the function returns, so a command called afterwards can take the lock.
// Adding a key that is already there leaves the entry as it is, which lets callers restore both
// keys without asking which one was removed.
void set_key(CloneFixture& f, const std::string& id, bool present) {
  auto keys = f.nb.states.get<keys::NotebookKeyIndex>().state.lock();
  if (present) {
    (*keys)->entries.emplace(id, keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(key_of(id)), {}});
  } else {
    (*keys)->entries.erase(id);
  }
}

TEST(CloneApply, SessionRules) {
  CloneFixture f;
  Sources s(f);
  const fs::path dest = f.dest("d");
  const std::string id = s.begin("srck", dest, "kb");

  // A list that cannot be read fails before the session is taken.
  const std::string bad = f.call("notes_db_clone_apply", apply_args(id, R"([{"kind":"Nope"}])"));
  // Compared by prefix, since the message goes on to list further variants. That the session
  // survived is shown by the next batch, which uses the same id.
  EXPECT_TRUE(
      bad.starts_with("err:invalid args `ops` for command `notes_db_clone_apply`: unknown variant `Nope`, "
                      "expected one of `UpdateCell`, `SetColumnAll`"))
      << bad;
  // Two batches, the second seeing the first.
  EXPECT_EQ(f.call("notes_db_clone_apply",
                   apply_args(id, R"([{"kind":"InsertRow","table":"meta","values":{"key":"k2","value":"v2"}}])")),
            R"({"applied":1,"rowsAffected":1,"skipped":[]})");
  // The row `k2` exists nowhere but in the uncommitted work of the batch before, so one affected
  // row proves that batches share a transaction.
  EXPECT_EQ(f.call("notes_db_clone_apply", apply_args(id, R"([{"kind":"UpdateRow","table":"meta","keyColumn":"key",)"
                                                          R"("keyValue":"k2","set":{"value":"v3"}}])")),
            R"({"applied":1,"rowsAffected":1,"skipped":[]})");
  // A failing third operation ends the session with its error; the batches are gone.
  EXPECT_EQ(f.call("notes_db_clone_apply",
                   apply_args(id, R"([{"kind":"DeleteRows","table":"notes","column":"id","values":["a"]},)"
                                  R"({"kind":"PurgeTrashedNotes"},)"
                                  R"({"kind":"SetColumnAll","table":"notes","column":"title","value":{}}])")),
            "err:unsupported_value_type");
  // The first two operations of the list were valid, yet the failure of the third takes the whole
  // clone file away, the two earlier good batches included.
  EXPECT_EQ(clone_files(dest), std::set<std::string>{});
  // On a live session an empty list answers with zero counts, so this error can only mean that the
  // session is gone.
  EXPECT_EQ(f.call("notes_db_clone_apply", apply_args(id, "[]")), "err:clone_session_not_found");

  // A notebook locked meanwhile ends the session: the source side, then the destination.
  for (const char* locked : {"ka", "kb"}) {
    // Each round needs a folder and session of its own, because the refused apply ends the
    // session.
    const fs::path d = f.dest(std::string("locked-") + locked);
    const std::string lid = s.begin("srck", d, "kb");
    set_key(f, locked, false);
    EXPECT_EQ(f.call("notes_db_clone_apply", apply_args(lid, "[]")), "err:notebook_locked") << locked;
    // Put back before the next round, whose begin needs both keys again.
    set_key(f, locked, true);
    EXPECT_EQ(clone_files(d), std::set<std::string>{}) << locked;
    EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", lid}}), "err:clone_session_not_found");
  }
}

TEST(CloneApply, OneHolderAtATime) {
  CloneFixture f;
  Sources s(f);
  const fs::path dest = f.dest("d");
  const std::string id = s.begin("src", dest, "");
  std::promise<void> reached;
  // Set before the fault is armed and the call is sent, so the moment of the hold cannot be
  // missed. A promise takes one value, so a second hold with this listener would throw.
  os::set_fault_hold_listener([&](const std::string&) { reached.set_value(); });
  os::arm_fault("clone.apply.job", os::FaultAction::kHold);
  // Sent asynchronously: the batch stops at the hold, and this thread must stay free to send the
  // competing commands and to release it.
  auto pending = f.nb.call_async("notes_db_clone_apply", json::dump(apply_args(id, "[]")));
  // Without this wait the abort below could run before the batch has taken the session, and would
  // end it instead of missing it.
  reached.get_future().wait();
  // While the batch holds the session, nobody else finds it.
  EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", id}}), "err:clone_session_not_found");
  EXPECT_EQ(f.call("notes_db_clone_commit", {{"sessionId", id}}), "err:clone_session_not_found");
  EXPECT_EQ(f.call("notes_db_clone_apply", apply_args(id, "[]")), "err:clone_session_not_found");
  os::disarm_all_faults();
  os::release_fault("clone.apply.job");
  // The three refused calls did not disturb the batch. It ends normally and gives the session
  // back, which the next apply needs in order to reach its own fault.
  EXPECT_EQ(pending.get(), R"({"applied":0,"rowsAffected":0,"skipped":[]})");
  // The listener refers to the local `reached`, so it must be gone before this test returns.
  os::set_fault_hold_listener(nullptr);

  // A batch whose blocking task fails ends the session; its file goes with it.
  os::arm_fault("clone.apply.job", os::FaultAction::kThrow);
  EXPECT_EQ(f.call("notes_db_clone_apply", apply_args(id, "[]")),
            "err:blocking task failed: injected fault at clone.apply.job");
  os::disarm_all_faults();
  EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", id}}), "err:clone_session_not_found");
  EXPECT_EQ(clone_files(dest), std::set<std::string>{});
}

TEST(CloneCommit, Outcomes) {
  CloneFixture f;
  Sources s(f);
  // `before` runs between begin and commit and sets up what the commit will meet, either at once
  // or by arming an action at a named point inside the commit.
  struct Case {
    const char* name;
    std::string source = "src";
    std::string dest_key = "";
    std::function<void(const std::string& id, const fs::path& dest)> before;
    std::string want;  // "null" or "err:..."
  };
  const auto none = [](const std::string&, const fs::path&) {};
  const auto apply = [&](const std::string& ops) {
    // `ops` is captured by value because the returned function runs long after this call has
    // ended. Skipped operations pass the check; an error reply does not.
    return [&f, ops](const std::string& id, const fs::path&) {
      EXPECT_FALSE(f.call("notes_db_clone_apply", apply_args(id, ops)).starts_with("err:"));
    };
  };
  // A companion that appears once the session's connection is closed.
  const auto file = [](const std::string& suffix, const std::string& bytes) {
    return [suffix, bytes](const std::string&, const fs::path& dest) {
      // The path and bytes are copied into the action, which fires later, inside the commit.
      const fs::path p = dest / (std::string(kCloneTmpName) + suffix);
      os::arm_fault_action("clone.commit.closed", [p, bytes] { write_file(p, bytes); });
    };
  };
  // Folios are counted by what remains unpatched. An empty `set` still counts as a patch, `f9`
  // matches no row and does not matter, and a table emptied by DeleteRows has nothing left to
  // patch. For companions the size matters just for -wal: an empty one passes, while an empty
  // -journal already stops the commit.
  const std::vector<Case> cases = {
      {"plain", "src", "", none, "null"},
      {"keyed source to another key", "srck", "kb", none, "null"},
      {"every folio patched", "srcf", "",
       apply(R"([{"kind":"PatchFolio","id":"f1","set":{}},{"kind":"PatchFolio","id":"f2","set":{}},)"
             R"({"kind":"PatchFolio","id":"f3","set":{"name":"n"}},{"kind":"PatchFolio","id":"f9","set":{}}])"),
       "null"},
      {"one folio of three patched", "srcf", "", apply(R"([{"kind":"PatchFolio","id":"f2","set":{}}])"),
       "err:folios_not_patched: 2"},
      {"an empty folios table", "srcf", "",
       apply(R"([{"kind":"DeleteRows","table":"folios","column":"id","values":["f1","f2","f3"]}])"), "null"},
      {"a notes.db made after begin", "src", "",
       [](const std::string&, const fs::path& dest) { write_file(dest / "notes.db", "keep"); }, "err:dest_conflict"},
      {"an empty -wal", "src", "", file("-wal", ""), "null"},
      {"a non-empty -wal", "src", "", file("-wal", "x"), "err:clone_wal_remains"},
      {"a -journal", "src", "", file("-journal", ""), "err:clone_journal_remains"},
      {"user version 19", "src", "",
       [](const std::string& id, const fs::path&) {
         // The session is taken out of the registry to reach its connection and must be put back
         // under the same id, or the commit would answer that it is not found. Version 19 is one
         // above the highest that begin accepts.
         auto session = take_clone_session(id);
         ASSERT_TRUE(session.ok());
         ASSERT_TRUE(session->conn.exec("PRAGMA user_version = 19").ok());
         insert_clone_session(id, std::move(session).value());
       },
       "err:clone_user_version_invalid"},
      {"destination key locked before the command", "srck", "kb",
       [&f](const std::string&, const fs::path&) { set_key(f, "kb", false); }, "err:notebook_locked"},
      {"source key locked before the rename", "srck", "kb",
       [&f](const std::string&, const fs::path&) {
         // Both keys are present when the commit starts, so this error comes from the second look
         // at them, shortly before the rename.
         os::arm_fault_action("clone.commit.before_key_recheck", [&f] { set_key(f, "ka", false); });
       },
       "err:notebook_locked"},
      {"a refused rename", "src", "",
       [](const std::string&, const fs::path&) { os::arm_fault_errno("clone.commit.rename", EIO); },
       "err:clone_rename_failed: Input/output error (os error 5)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new folder for each case: a successful one leaves a notes.db, which would make the next
    // begin there a conflict.
    const fs::path dest = f.dest("d" + std::to_string(n++));
    const std::string id = s.begin(c.source, dest, c.dest_key);
    c.before(id, dest);
    EXPECT_EQ(f.call("notes_db_clone_commit", {{"sessionId", id}}), c.want) << c.name;
    // Faults and missing keys must not leak into the next case, whose begin needs a working key
    // index.
    os::disarm_all_faults();
    set_key(f, "ka", true);
    set_key(f, "kb", true);
    EXPECT_EQ(clone_files(dest), std::set<std::string>{}) << c.name;
    // A commit uses the session up whatever its outcome, so there is no second try after a
    // failure.
    EXPECT_EQ(f.call("notes_db_clone_commit", {{"sessionId", id}}), "err:clone_session_not_found") << c.name;
    if (c.want == "null") {
      // The final file reads under the destination key and holds what the session wrote.
      db::Connection done = open_db((dest / "notes.db").string(), c.dest_key);
      // Opening and keying succeed even with a wrong key; the first read is what tells.
      EXPECT_TRUE(done.query_int64("SELECT count(*) FROM notes").ok()) << c.name;
    } else if (std::string(c.name) == "a notes.db made after begin") {
      // The file that appeared in between is neither replaced nor removed.
      EXPECT_EQ(read_file(dest / "notes.db"), "keep");
    } else {
      EXPECT_FALSE(fs::exists(dest / "notes.db")) << c.name;
    }
  }
}

TEST(PreserveReadMeta, Outcomes) {
  CloneFixture f;
  make_db(f.root / "plain", "", kSmallSchema, 12);
  make_db(f.root / "keyed", "ka", kSmallSchema, 12);
  // This `meta` table has no `key` column, and the read answers null as for a missing key, not
  // with an SQL error.
  make_db(f.root / "bare", "", "CREATE TABLE meta(k TEXT, value TEXT);", 12);
  make_db(f.root / "wal", "", kSmallSchema, 12);
  // An empty -wal is enough to refuse this read, unlike in the commit.
  write_file(f.root / "wal" / "notes.db-wal", "");
  // `want` is the reply as JSON text, so a found value carries its quotes: the row ('schema', 'x')
  // gives "x" in quotes.
  struct Case {
    Json target;
    std::string key;
    std::string want;
  } cases[] = {
      {ref(f.root / "plain", "p", false), "schema", "\"x\""},
      {ref(f.root / "keyed", "ka", true), "schema", "\"x\""},
      {ref(f.root / "plain", "p", false), "nope", "null"},
      {ref(f.root / "bare", "p", false), "schema", "null"},
      {ref(f.root / "keyed", "p", false), "schema", "err:plain_expected_but_encrypted"},
      {ref(f.root / "keyed", "kz", true), "schema", "err:notebook_key_unresolved"},
      {ref(f.root / "missing", "p", false), "schema", "err:source_db_missing"},
      {ref(f.root / "wal", "p", false), "schema", "err:source_wal_unreadable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call("notes_db_preserve_read_meta", {{"target", c.target}, {"key", c.key}}), c.want) << c.target.dump();
  }
}

}  // namespace
}  // namespace quillmar::clone
