// Integrity checks and recovery-body probes on really damaged keyed files, recovery
// sessions and quarantine through the real dispatcher.
#include "quillmar/lifecycle/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "quillmar/db/close_handlers.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/commands.h"
#include "quillmar/lifecycle/integrity.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/platform/clock.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::lifecycle {
namespace {

const std::string kTestKey = db::testing::kTestKey;
using db::testing::TestNotebook;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using Kind = CipherIntegrityOutcome::Kind;

// This key has a valid form but does not fit the files, so checks with it fail on the pages and
// not on the key format.
const std::string kOtherKey(64, 'b');

// Pages are 4096 bytes, so 8192 bytes hold pages 1 and 2, and 8200 bytes hold the same two plus a
// tail of 8 bytes that is reported as page 3. Only that tail may be reported as short, and it
// counts neither as a page nor as a failure. A row that repeats a page, names one out of range or
// has another wording makes the whole result unclassified.
TEST(CipherIntegrity, RowsAreClassifiedByPage) {
  const std::string p1 = "HMAC verification failed for page 1", p2 = "HMAC verification failed for page 2";
  struct Case {
    std::vector<std::string> rows;
    std::uint64_t size;
    Kind kind;
    std::uint64_t failed;
    const char* cause;
  } cases[] = {
      {{}, 4095, Kind::kUnclassified, 0, "no-full-page"},
      {{}, 8192, Kind::kNoPageFailed, 0, ""},
      {{p1, p2}, 8192, Kind::kAllPagesFailed, 0, ""},
      {{p2}, 8192, Kind::kSomePagesFailed, 1, ""},
      {{"HMAC verification failed for page 3"}, 8192, Kind::kUnclassified, 0, "unexpected-row"},
      {{"HMAC verification failed for page 0"}, 8192, Kind::kUnclassified, 0, "unexpected-row"},
      {{p1, p1}, 8192, Kind::kUnclassified, 0, "unexpected-row"},
      {{"HMAC verification failed for page +1"}, 8192, Kind::kUnclassified, 0, "unexpected-row"},
      // The short last page as SQLCipher 4.5.5 words it, and with the later "(expected ...)".
      {{"page 3 has an invalid size of 8 bytes"}, 8200, Kind::kNoPageFailed, 0, ""},
      {{"page 3 has an invalid size of 8 bytes (expected 4096 bytes)"}, 8200, Kind::kNoPageFailed, 0, ""},
      {{"page 2 has an invalid size of 8 bytes"}, 8200, Kind::kUnclassified, 0, "unexpected-row"},
      {{p1, "page 3 has an invalid size of 8 bytes"}, 8200, Kind::kSomePagesFailed, 1, ""},
      {{"HMAC operation failed for page 1"}, 8192, Kind::kUnclassified, 0, "unexpected-row"},
  };
  for (const auto& c : cases) {
    auto o = classify_cipher_integrity_rows(c.rows, c.size);
    EXPECT_EQ(o.kind, c.kind) << c.size << " " << (c.rows.empty() ? "" : c.rows[0]);
    EXPECT_EQ(o.cause, c.cause);
    // The failed count is compared only for this kind; in the other rows of the table it is just a
    // filler.
    if (c.kind == Kind::kSomePagesFailed) {
      EXPECT_EQ(o.failed_pages, c.failed);
    }
    // The division rounds down, which leaves the short tail out: 8200 / 4096 is 2.
    if (c.kind != Kind::kUnclassified) {
      EXPECT_EQ(o.total_pages, c.size / 4096);
    }
  }
}

// A keyed (or plain) database of several pages, with no companions left beside it.
void make_database(const std::string& path, const std::optional<std::string>& key) {
  auto c = db::Connection::open(path, db::kOpenFlagsCreate);
  ASSERT_TRUE(c.ok());
  // The key has to be set before the first statement touches the file, or the pages would be
  // written unencrypted.
  if (key) {
    ASSERT_TRUE(db::apply_key(*c, *key).ok());
  }
  // 150 rows of 100 random bytes are about 15000 bytes, which gives the several pages that the
  // damage cases need.
  ASSERT_TRUE(
      c->exec("CREATE TABLE t(x); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 150) "
              "INSERT INTO t SELECT randomblob(100) FROM r;")
          .ok());
}

void flip_byte(const std::string& path, off_t at) {
  int fd = ::open(path.c_str(), O_RDWR);
  unsigned char b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  // XOR with a nonzero mask changes the byte whatever its value was, so the damage cannot turn out
  // to be a no-op.
  b ^= 0x55;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
}

// Folds a probe into one string, kind[:pages][/reason], so that a single comparison also shows
// that no unexpected page count or reason was set.
std::string probe_text(const records::RecoveryBodyProbe& p) {
  return p.kind + (p.pages ? ":" + std::to_string(*p.pages) : "") + (p.reason ? "/" + *p.reason : "");
}

TEST(DamagedFiles, IntegrityAndProbeVerdicts) {
  TempDir root;
  const std::string clean = (root / "clean.db").string();
  make_database(clean, kTestKey);
  struct stat st {};
  ASSERT_EQ(::stat(clean.c_str(), &st), 0);
  const std::uint64_t pages = static_cast<std::uint64_t>(st.st_size) / 4096;
  // The damage cases rely on three full pages, 12288 bytes: offset 4096 + 700 must fall in page 2,
  // and truncating to 10000 must really shorten the file.
  ASSERT_GE(pages, 3u);

  // The two verdicts differ on purpose: `sound` is the scan of the whole file, `probe` only
  // whether the body can be read with the key. A wrong key makes every page fail and is reported
  // as a mismatch with the page count, while damage to page 1 alone leaves other pages verifying
  // and is reported as unreadable. At 4095 bytes there is no full page to judge the key by.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string key;
    bool sound;
    std::string probe;
  } cases[] = {
      {"clean", [](const std::string&) {}, kTestKey, true, "body-readable"},
      // Page 2 broken: the header still reads with the key, the scan finds the page.
      {"page2", [](const std::string& p) { flip_byte(p, 4096 + 700); }, kTestKey, false, "body-readable"},
      {"page1", [](const std::string& p) { flip_byte(p, 700); }, kTestKey, false, "body-unreadable"},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10000), 0); }, kTestKey, false,
       "body-unreadable"},
      {"short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 4095), 0); }, kTestKey, false,
       "key-check-undetermined/no-full-page"},
      {"wrongkey", [](const std::string&) {}, kOtherKey, false, "key-mismatch:" + std::to_string(pages)},
  };
  for (const auto& c : cases) {
    const std::string folder = (root / c.name).string();
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/notes.db";
    // Each case damages its own copy, so `clean` stays intact for the later cases and for the
    // checks after the loop.
    std::filesystem::copy_file(clean, file);
    c.damage(file);
    EXPECT_EQ(keyed_integrity_check(file, c.key), c.sound) << c.name;
    EXPECT_EQ(probe_text(probe_recovery_body(folder, "notes.db", true, c.key)), c.probe) << c.name;
    // Neither check leaves anything beside the file.
    EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file + "-shm")) << c.name;
  }
  // Without the key the encrypted file is not sound, and the caller's "not encrypted" is
  // not taken for it; a real plain database is.
  EXPECT_FALSE(keyed_integrity_check(clean, std::nullopt));
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "clean.db", false, std::nullopt)),
            "key-check-undetermined/read-failed");
  make_database((root / "plain.db").string(), std::nullopt);
  EXPECT_TRUE(keyed_integrity_check((root / "plain.db").string(), std::nullopt));
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "plain.db", false, std::nullopt)), "not-encrypted");
  // A missing file is reported as missing only when the caller says the notebook is encrypted;
  // otherwise the answer is "not-encrypted".
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "missing.db", false, std::nullopt)), "not-encrypted");
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "missing.db", true, kTestKey)),
            "key-check-undetermined/target-missing");
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "clean.db", true, std::nullopt)),
            "key-check-undetermined/key-unavailable");
  // Dropping one character makes the key malformed, which is reported apart from a well-formed key
  // that does not fit.
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "clean.db", true, kTestKey.substr(1))),
            "key-check-undetermined/invalid-key-format");
  // The loop above left this folder behind; a directory under the target name is treated as a
  // missing file.
  EXPECT_EQ(probe_text(probe_recovery_body(root.str(), "page1", true, kTestKey)),
            "key-check-undetermined/target-missing");  // a folder
}

// A notebook behind the real dispatcher with every lifecycle command and the key states.
struct RecoveryNotebook : TestNotebook {
  RecoveryNotebook() : TestNotebook(register_lifecycle_commands) {
    // The lifecycle commands look these states up, so both are managed before a test issues its
    // first call.
    states.manage(std::make_shared<keys::NotebookKeyIndex>());
    states.manage(std::make_shared<keys::KeyMismatchVerdicts>());
    register_key("nb", kTestKey);
  }
  // Registering an id again replaces its key, which lets a test switch between the right and the
  // wrong key in the middle of a session.
  void register_key(const std::string& id, const std::string& key) {
    (*states.get<keys::NotebookKeyIndex>().state.lock())
        ->entries.insert_or_assign(id, keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(key), {"main"}});
  }
  // Gives 255 when the notebook has no lease, so a lost lease cannot pass for one of the states 0
  // or 1 that the tests expect.
  std::uint8_t check_state() {
    auto leases = pool().lease->lock();
    auto it = (*leases)->find(*db::notebook_key(path));
    return it == (*leases)->end() ? 255 : it->second.check_state;
  }
  std::string token_arg(const std::string& t) { return "\"recoveryToken\":\"" + t + "\""; }
  std::string probe(const std::string& token, const std::string& more) {
    return call("notes_db_probe_recovery_body", args(token_arg(token) + "," + more));
  }
};

// Strips the first and last character without looking at them. An error reply therefore comes out
// as damaged text, not as an empty string, and the digit check on the token catches it.
std::string unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

TEST(RecoverySession, LeaseGatesTokensAndTheEndEvent) {
  RecoveryNotebook nb;
  const std::string target = "\"targetName\":\"notes.db\",\"notebookId\":\"nb\",\"encrypted\":true";
  std::string token = unquote(nb.call("notes_db_begin_recovery", nb.args()));
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(std::all_of(token.begin(), token.end(), ::isdigit)) << token;
  EXPECT_EQ(nb.call("notes_db_begin_recovery", nb.args()), "err:notes_db_recovering");
  // Every ordinary read and write is refused while the session holds the notebook.
  for (auto [cmd, more] : {std::pair{"notes_db_validate", "\"expectedCount\":0"},
                           {"notes_db_get_meta_value", "\"key\":\"k\""},
                           {"notes_db_read_live_snapshot", ""},
                           {"notes_db_mark_migration_complete", ""}})
    EXPECT_EQ(nb.call(cmd, nb.args(more)), "err:notes_db_recovering") << cmd;
  // Before a probe the token does not yet permit writes.
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args(nb.token_arg(token))),
            "err:notes_db_recovery_entry_unchecked");
  // While a session is on, a missing token and a wrong one get the same answer; only the right
  // token gets as far as the "unchecked" refusal.
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args()), "err:notes_db_recovering");
  // The leading zero keeps the numeric value, yet the token is refused: it has to match exactly as
  // text.
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args(nb.token_arg("0" + token))), "err:notes_db_recovering");
  // The target must be a plain database name in the exact case: a log file, a path that leaves the
  // folder and a different case are all turned down, even with the right token.
  for (const char* bad : {"notes.db-wal", "../notes.db", "Notes.db"})
    EXPECT_EQ(nb.probe(token, std::string("\"targetName\":\"") + bad +
                                  "\",\"encrypted\":true,\"allowKeyCheckOverride\":false"),
              "err:invalid_target_name");
  EXPECT_EQ(nb.probe("0" + token, target + ",\"allowKeyCheckOverride\":false"), "err:notes_db_recovering");

  // The key is wrong: mismatch, the entry stays unchecked and the verdict is kept...
  nb.register_key("nb", kOtherKey);
  EXPECT_EQ(nb.probe(token, target + ",\"allowKeyCheckOverride\":false"),
            R"({"kind":"key-mismatch","pages":)" +
                std::to_string(std::filesystem::file_size(nb.path + "/notes.db") / 4096) + R"(,"reason":null})");
  // State 1 means the entry is still unchecked, so the token does not permit writes yet.
  EXPECT_EQ(nb.check_state(), 1);
  // The verdicts are keyed by notebook id, not by folder path.
  EXPECT_EQ((*nb.states.get<keys::KeyMismatchVerdicts>().verdicts.lock())->count("nb"), 1u);
  // ...unless the caller overrides the check.
  (*nb.states.get<keys::KeyMismatchVerdicts>().verdicts.lock())->clear();
  // The override does not change the answer, which still says mismatch. It only marks the entry as
  // checked and keeps no verdict; the map was cleared just before, so finding it empty afterwards
  // proves that nothing new was recorded.
  EXPECT_NE(nb.probe(token, target + ",\"allowKeyCheckOverride\":true").find("key-mismatch"), std::string::npos);
  EXPECT_EQ(nb.check_state(), 0);
  EXPECT_TRUE((*nb.states.get<keys::KeyMismatchVerdicts>().verdicts.lock())->empty());
  // The right key reads the body: checked, and the token may reopen the database.
  nb.register_key("nb", kTestKey);
  EXPECT_EQ(nb.probe(token, target + ",\"allowKeyCheckOverride\":false"),
            R"({"kind":"body-readable","pages":null,"reason":null})");
  EXPECT_EQ(nb.check_state(), 0);
  EXPECT_EQ(nb.call("notes_db_open", nb.args(nb.token_arg(token) + ",\"notebookId\":\"nb\"")), "null");
  // Reopening under the token does not lift the lease: calls without the token are still refused.
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":0")), "err:notes_db_recovering");

  // The output is emptied so that the comparisons below see only what the two end calls send.
  nb.out.str("");
  EXPECT_EQ(nb.call("notes_db_end_recovery", nb.args("\"token\":\"0" + token + "\"")), "null");
  EXPECT_EQ(nb.out.str(), "");  // another token ends nothing
  EXPECT_EQ(nb.call("notes_db_end_recovery", nb.args("\"token\":\"" + token + "\"")), "null");
  EXPECT_EQ(nb.out.str(),
            R"({"event":"notes-db-recovery-ended","window":"*","payload":)" + json::dump(Json(nb.path)) + "}\n");
  // The entry opened under the token stays open after the session.
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":0")), "true");
  // With the session over, the old token gets "lease required" instead of "recovering", since no
  // lease is left to compare it with.
  EXPECT_EQ(nb.probe(token, target + ",\"allowKeyCheckOverride\":false"), "err:notes_db_recovery_lease_required");
}

TEST(RecoverySession, StaleLeaseOfAClosedWindowIsReplacedAndWindowCloseEndsSessions) {
  RecoveryNotebook nb;
  {
    // The pool lock is taken before the lease lock, although the pool is not touched here. Keep
    // this order wherever both are held, since taking them in opposite orders can deadlock.
    auto pool_map = nb.pool().pool->lock();
    auto leases = nb.pool().lease->lock();
    db::LeaseEntry stale;
    // No window has this label, so the lease counts as abandoned and the next begin may replace
    // it. The second begin below is refused because its holder, the calling window, still exists.
    stale.owner_label = "gone";
    stale.token = 999999;
    (**leases)[*db::notebook_key(nb.path)] = stale;
  }
  std::string token = unquote(nb.call("notes_db_begin_recovery", nb.args()));
  EXPECT_NE(token, "999999");
  EXPECT_EQ(nb.call("notes_db_begin_recovery", nb.args()), "err:notes_db_recovering");
  // The holder's page reloads: its session ends with the event (the path as a string).
  nb.out.str("");
  auto& app = *nb.app;
  db::close_notebook_pools(
      &app.state<db::NoteDbPool>(), app.runtime(),
      [&app](const std::string& event, const std::string& payload) { app.emit_all(event, payload); }, "main");
  // The event is sent by a task the close leaves running: wait for its whole line.
  quillmar::testing::wait_until([&] { return nb.out.str().ends_with('\n'); });
  // The payload here is the normalized notebook key, whereas ending a session by command sends
  // back the path as the caller gave it.
  EXPECT_EQ(nb.out.str(), R"({"event":"notes-db-recovery-ended","window":"*","payload":)" +
                              json::dump(Json(*db::notebook_key(nb.path))) + "}\n");
  // The refusal text contains no digits, so finding one shows that a new token was issued.
  EXPECT_NE(nb.call("notes_db_begin_recovery", nb.args()).find_first_of("0123456789"), std::string::npos);
}

TEST(RecoverySession, CloseDeferredToTheEndAndALeaseThatChangedUnderTheProbe) {
  RecoveryNotebook nb;
  // The row goes into the log, which gives the check below a -wal file to find.
  nb.exec("CREATE TABLE keep(x); INSERT INTO keep VALUES(1)");
  std::string token = unquote(nb.call("notes_db_begin_recovery", nb.args()));
  ASSERT_TRUE(std::filesystem::exists(nb.path + "/notes.db-wal"));  // closed without a checkpoint
  // The kind starts at index 9, right after {"kind":" in the reply, so this also proves that it is
  // the kind and not some later text that matches.
  EXPECT_EQ(nb.probe(token,
                     "\"targetName\":\"notes.db\",\"notebookId\":\"nb\",\"encrypted\":true,"
                     "\"allowKeyCheckOverride\":false")
                .find("body-readable"),
            9u);
  // The probe had to come first: it marked the entry as checked, which the token needs before it
  // can open the database.
  EXPECT_EQ(nb.call("notes_db_open", nb.args(nb.token_arg(token) + ",\"notebookId\":\"nb\"")), "null");
  // Another window closes the notebook: only marked, the session's entry stays open.
  shell::CommandMessage m;
  m.name = "notes_db_close";
  m.args = Json::parse(nb.args());
  m.window = "other";
  std::promise<std::string> closed;
  // The reply may arrive on another thread, so it is passed through the promise. The lambda holds
  // a reference to it, and waiting on the future below keeps the promise alive until the answer is
  // in.
  m.respond = [&closed](bool, const std::string& t) { closed.set_value(t); };
  nb.dispatcher->dispatch(std::move(m));
  EXPECT_EQ(closed.get_future().get(), "null");
  // The close was answered with success, yet the entry is still in the pool.
  EXPECT_TRUE((*nb.pool().pool->lock())->count(*db::notebook_key(nb.path)) == 1);
  // The end then checkpoints and closes it before telling the windows.
  EXPECT_EQ(nb.call("notes_db_end_recovery", nb.args("\"token\":\"" + token + "\"")), "null");
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":0")), "err:DB not open");
  // A log that is gone shows that the deferred close did checkpoint, unlike the close at the start
  // of the session.
  EXPECT_FALSE(std::filesystem::exists(nb.path + "/notes.db-wal"));
  EXPECT_NE(nb.out.str().find("notes-db-recovery-ended"), std::string::npos);

  // A lease that went away (or was replaced) between the probe and its verdict.
  keys::KeyMismatchVerdicts verdicts;
  records::RecoveryBodyProbe mismatch{"key-mismatch", 3, std::nullopt};
  // The session has ended, so the token no longer matches a lease. The verdict must then be
  // dropped with an error and not stored, as it could belong to a state of the notebook that has
  // since changed.
  EXPECT_EQ(record_probe_verdict(*nb.pool().lease, verdicts, nb.path, token, "nb", mismatch, false).message(),
            "notes_db_recovery_lease_changed");
  EXPECT_TRUE((*verdicts.verdicts.lock())->empty());
}

TEST(Quarantine, MovesToANewNameAndNeverReplacesOne) {
  os::ManualClock clock;  // 2023-11-14 22:13:20 UTC
  // The clock is global while this object is local to the test, so it has to be reset at the end,
  // or later tests would use a dangling pointer.
  os::set_clock(&clock);
  RecoveryNotebook nb;
  nb.exec("CREATE TABLE keep(x); INSERT INTO keep VALUES(1)");
  // The name is the manual clock's time in UTC, written as date and time.
  const std::string first = "notes.db.corrupt-20231114-221320";
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args()), "\"" + first + "\"");
  EXPECT_FALSE(std::filesystem::exists(nb.path + "/notes.db"));
  EXPECT_TRUE(std::filesystem::exists(nb.path + "/" + first));
  // The log moves along under the new name because it may hold rows that never reached notes.db,
  // such as the one inserted above.
  EXPECT_TRUE(std::filesystem::exists(nb.path + "/" + first + "-wal"));  // closed without a checkpoint
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":0")), "err:DB not open");
  // Nothing to move: no name is reported and nothing changes.
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args()).rfind("err:db_quarantine_failed: ", 0), 0u);
  // Within the same second the next free counter is used; a taken one is passed over.
  write_file(nb.path + "/notes.db", "second");
  write_file(nb.path + "/" + first + "-2", "earlier copy");
  // Counters start at 2: the plain name is taken by the first move and -2 by the file just
  // written, so -3 is the first free one.
  EXPECT_EQ(nb.call("notes_db_quarantine_malformed", nb.args()), "\"" + first + "-3\"");
  EXPECT_EQ(quillmar::testing::read_file(nb.path + "/" + first + "-2"), "earlier copy");
  EXPECT_EQ(quillmar::testing::read_file(nb.path + "/" + first + "-3"), "second");
  // The names that quarantine makes must pass the name check, or the open-time checks would not
  // recognise the copy.
  EXPECT_TRUE(is_corrupt_copy_name(first + "-3"));
  os::set_clock(nullptr);
}

TEST(Integrity, SnapshotCheckCommand) {
  RecoveryNotebook nb;
  // The checkpoint moves every row into notes.db, so copying that one file gives a complete
  // snapshot.
  nb.exec("CREATE TABLE keep(x); INSERT INTO keep VALUES(1); PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::create_directory(nb.path + "/.snapshots");
  const std::string snap = nb.path + "/.snapshots/notes-20250102T030405.db";
  std::filesystem::copy_file(nb.path + "/notes.db", snap);
  write_file(snap + "-wal", "");  // an existing companion is left alone
  // The id is inserted as raw JSON, so callers pass the quotes themselves and can also pass null;
  // the name is escaped here.
  auto check = [&](const std::string& name, const std::string& id) {
    return nb.call("notes_db_integrity_check",
                   nb.args("\"snapshotFilename\":" + json::dump(Json(name)) + ",\"notebookId\":" + id));
  };
  EXPECT_EQ(check("notes-20250102T030405.db", "\"nb\""), "true");
  EXPECT_TRUE(std::filesystem::exists(snap + "-wal"));
  // The check creates no companion of its own, even where a -wal already lies beside the snapshot.
  EXPECT_FALSE(std::filesystem::exists(snap + "-shm"));
  EXPECT_EQ(check("notes-20250102T030405.db", "null"), "false");  // encrypted, no key
  // A snapshot that does not exist is answered with false, not with an error.
  EXPECT_EQ(check("notes-20250102T030406.db", "\"nb\""), "false");
  // The name is validated before any file is looked for, so two dots inside it give an error and
  // not false.
  EXPECT_EQ(check("a..b", "\"nb\""), "err:invalid_snapshot_filename");
  nb.register_key("nb", kTestKey.substr(1));
  // The same missing snapshot as above now gives an error: the key format is checked before the
  // file is looked for.
  EXPECT_EQ(check("notes-20250102T030406.db", "\"nb\""), "err:invalid_master_key_format");
}

}  // namespace
}  // namespace quillmar::lifecycle
