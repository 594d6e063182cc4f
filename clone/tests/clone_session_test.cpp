// Clone begin, abort and expiry on real files: one table of begin outcomes, what a good
// begin leaves (a copy under the destination key alone, the same schema objects, no other
// database attached, a write transaction open), aborts and the idle sweep on a manual
// clock.
#include "quillmar/clone/clone_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "clone_fixture.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/platform/clock.h"

namespace quillmar::clone {
namespace {

using namespace testing;
using quillmar::testing::write_file;

using MasterRows = std::vector<std::tuple<std::string, std::string, std::string>>;

// Lists the schema in a fixed order, so that two databases can be compared directly. Indexes that
// SQLite makes for a primary key have a NULL `sql`, which coalesce turns into an empty text.
MasterRows master_of(db::Connection& c) {
  auto st = c.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(st.ok()) << st.status().message();
  MasterRows out;
  while (*st->step()) out.emplace_back(*st->text(0), *st->text(1), *st->text(2));
  return out;
}

TEST(CloneBegin, OutcomesOnRealFiles) {
  CloneFixture f;
  const fs::path plain = f.root / "plain", keyed = f.root / "keyed";
  make_db(plain, "", kSmallSchema, 12);
  make_db(keyed, "ka", kSmallSchema, 18);
  // The versions on both sides of each limit: 9 and 18 are accepted, 8 and 19 are refused.
  for (int v : {8, 9, 18, 19}) make_db(f.root / ("v" + std::to_string(v)), "", kSmallSchema, v);
  const fs::path short_file = f.root / "short";
  fs::create_directories(short_file);
  // These 13 bytes are fewer than the 16 of a full header, so the file cannot be recognized as a
  // plain database.
  write_file(short_file / "notes.db", "SQLite format");
  const fs::path empty_src = f.root / "empty";
  fs::create_directories(empty_src);
  fs::create_directory_symlink(plain, f.root / "plain-link");
  // Another letter case is another folder.
  make_db(f.root / "Case", "", kSmallSchema, 12);

  const std::string plain_digest = digest_of((plain / "notes.db").string(), "");
  // Both sources are made from the same SQL and differ in key and user version, 12 against 18. The
  // case with another source's digest relies on the two digests being different.
  const std::string keyed_digest = digest_of((keyed / "notes.db").string(), "ka");
  std::string upper = plain_digest;
  // Digests are compared letter by letter: the same value in upper case counts as a changed
  // source.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // `want` is written without the "err:" prefix. `dest_ref` stays empty in the table and is filled
  // in the loop from `dest` and `dest_key`, so the two cannot disagree.
  struct Case {
    const char* name;
    Json src;
    fs::path dest;  // reserved by the case's own setup
    Json dest_ref;
    std::string digest;
    std::string want;  // "" for a good begin
    std::string dest_key = "";
    std::set<std::string> left = {};  // clone files a failure leaves
  };
  auto d = [&](const std::string& n, bool migrating = true, bool in_flight = true) {
    return f.dest(n, migrating, in_flight);
  };
  const fs::path conflict = d("conflict");
  // Even an empty notes.db counts as an existing one.
  write_file(conflict / "notes.db", "");
  // A leftover that cannot be deleted stops the clean-up after the ones before it.
  const fs::path stuck = d("stuck");
  // The clone file itself can be deleted, but its -wal is a folder with something in it, which
  // cannot be unlinked. So the clean-up removes the first and stops at the second, and `left`
  // names the -wal alone.
  write_file(stuck / kCloneTmpName, "x");
  fs::create_directories(stuck / (std::string(kCloneTmpName) + "-wal") / "inside");
  const fs::path leftovers = d("leftovers");
  for (const char* s : {"", "-journal", "-wal", "-shm"}) write_file(leftovers / (std::string(kCloneTmpName) + s), "x");
  // Reserved under another spelling of the same folder, as the interface may write it.
  const fs::path spelled = d("spelled", true, false);
  // The fixture's own registration is switched off for this folder, so the spelling with the slash
  // is the sole entry that can match.
  ASSERT_TRUE(preserve::in_flight_add(f.nb.states.get<preserve::MigrationInFlight>(), spelled.string() + "/").ok());
  // The folders are reserved while the table is being built, before the first begin runs. Where a
  // case has more than one thing wrong, the expected error also fixes the order of the checks: the
  // 13-byte source comes with a foreign digest, yet must be reported as encrypted.
  std::vector<Case> cases = {
      {"plain to keyed", ref(plain, "p", false), d("d1"), {}, plain_digest, "", "ka"},
      {"keyed to plain", ref(keyed, "ka", true), d("d2"), {}, keyed_digest, ""},
      {"keyed to another key", ref(keyed, "ka", true), d("d3"), {}, keyed_digest, "", "kb"},
      {"leftovers of a crashed run go first", ref(plain, "p", false), leftovers, {}, plain_digest, ""},
      {"a leftover that cannot be deleted",
       ref(plain, "p", false),
       stuck,
       {},
       plain_digest,
       "clone_tmp_cleanup_failed: Is a directory (os error 21)",
       "",
       {std::string(kCloneTmpName) + "-wal"}},
      {"user version 9",
       ref(f.root / "v9", "p", false),
       d("d4"),
       {},
       digest_of((f.root / "v9/notes.db").string(), ""),
       ""},
      {"user version 18",
       ref(f.root / "v18", "p", false),
       d("d5"),
       {},
       digest_of((f.root / "v18/notes.db").string(), ""),
       ""},
      {"user version 8",
       ref(f.root / "v8", "p", false),
       d("d6"),
       {},
       plain_digest,
       "unsupported_source_schema_version"},
      {"user version 19",
       ref(f.root / "v19", "p", false),
       d("d7"),
       {},
       plain_digest,
       "unsupported_source_schema_version"},
      {"digest in upper case", ref(plain, "p", false), d("d8"), {}, upper, "source_changed_since_plan"},
      {"another source's digest", ref(plain, "p", false), d("d9"), {}, keyed_digest, "source_changed_since_plan"},
      {"no .migrating", ref(plain, "p", false), d("d10", false, true), {}, plain_digest, "dest_not_reserved"},
      {"not in flight", ref(plain, "p", false), d("d11", true, false), {}, plain_digest, "dest_not_reserved"},
      {"destination missing", ref(plain, "p", false), f.root / "nowhere", {}, plain_digest, "dest_not_reserved"},
      {"existing notes.db", ref(plain, "p", false), conflict, {}, plain_digest, "dest_conflict"},
      {"plain declared, encrypted", ref(keyed, "p", false), d("d12"), {}, keyed_digest, "plain_expected_but_encrypted"},
      {"plain declared, shorter than 16 bytes",
       ref(short_file, "p", false),
       d("d13"),
       {},
       plain_digest,
       "plain_expected_but_encrypted"},
      {"plain source without notes.db", ref(empty_src, "p", false), d("d14"), {}, plain_digest, "source_db_missing"},
      {"source folder missing", ref(f.root / "gone", "p", false), d("d15"), {}, plain_digest, "source_db_missing"},
      {"source key not registered", ref(keyed, "kz", true), d("d16"), {}, keyed_digest, "notebook_key_unresolved"},
      {"destination key not registered",
       ref(plain, "p", false),
       d("d17"),
       {},
       plain_digest,
       "notebook_key_unresolved",
       "kz"},
      {"wrong source key", ref(keyed, "kb", true), d("d18"), {}, keyed_digest, "attach_failed: file is not a database"},
      {"destination through a link to the source",
       ref(plain, "p", false),
       f.root / "plain-link",
       {},
       plain_digest,
       "source_equals_dest"},
      {"the source folder itself", ref(plain, "p", false), plain, {}, plain_digest, "source_equals_dest"},
      {"reserved with a trailing slash", ref(plain, "p", false), spelled, {}, plain_digest, ""},
      {"another letter case", ref(f.root / "Case", "p", false), d("case"), {}, plain_digest, ""},
  };
  for (auto& c : cases) {
    const bool keyed_dest = !c.dest_key.empty();
    // An empty `dest_key` means a plain destination, whose id "q" is not registered. "kz" is not
    // registered either, but there the encrypted flag makes begin look for it.
    c.dest_ref = ref(c.dest, c.dest_key.empty() ? "q" : c.dest_key, keyed_dest);
    const std::string got = f.begin(c.src, c.dest_ref, c.digest);
    if (!c.want.empty()) {
      if (c.want.back() == '*') {
        EXPECT_TRUE(got.starts_with("err:" + c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, "err:" + c.want) << c.name;
      }
      // These two destinations are the source folder itself, directly or through the link. They
      // are checked once after the loop.
      if (c.dest != plain && c.dest != f.root / "plain-link") {
        EXPECT_EQ(clone_files(c.dest), c.left) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(got.starts_with("err:")) << c.name << ": " << got;
    const Json r = Json::parse(got);
    EXPECT_EQ(r["sourceDigest"], c.digest) << c.name;
    const std::string id = r["sessionId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Just the clone file, without companions. For the folder with leftovers this also shows that
    // the old ones are gone.
    EXPECT_EQ(clone_files(c.dest), std::set<std::string>{kCloneTmpName}) << c.name;
    const std::string tmp = (c.dest / kCloneTmpName).string();

    // The copy reads under the destination key alone and carries the source's version
    // and every schema object, the ones the digest does not see too.
    db::Connection copy = open_db(tmp, c.dest_key);
    auto src_key = c.src["encrypted"].get<bool>() ? c.src["notebook_id"].get<std::string>() : std::string();
    db::Connection source = open_db(c.src["notebook_path"].get<std::string>() + "/notes.db", src_key);
    // Compared with the version in the reply, so the file and what the caller was told must agree.
    EXPECT_EQ(*copy.query_int64("PRAGMA user_version"), r["sourceUserVersion"].get<int>()) << c.name;
    EXPECT_EQ(master_of(copy), master_of(source)) << c.name;
    // Guards the comparison above, which two empty lists would pass as well.
    EXPECT_EQ(master_of(copy).size(), 8u) << c.name;  // 3 tables, 2 automatic and 1 own index, a view, a trigger
    // Tries the plain reading and both registered keys, leaving out the one that should work. For
    // a keyed source this proves that the source's key does not open the copy.
    for (const std::string& other : {std::string(), std::string("ka"), std::string("kb")}) {
      if (other == c.dest_key) continue;
      db::Connection wrong = open_db(tmp, other);
      // open_db itself succeeds with a wrong key, so the check has to be a read.
      EXPECT_FALSE(wrong.query_int64("SELECT count(*) FROM sqlite_master").ok()) << c.name << " opens with " << other;
    }
    // The test's own connections are closed before the session is touched and the clone file
    // deleted.
    copy.close();
    source.close();

    // The session's own connection: nothing but main and temp, a write transaction open.
    auto s = take_clone_session(id);
    // Taking removes the session from the registry, so it has to go back before the abort below
    // can find it.
    ASSERT_TRUE(s.ok());
    {
      // The inner scope ends the statement before the connection it belongs to is moved back into
      // the registry. A source still attached would show up here under a third name.
      auto st = s->conn.prepare("PRAGMA database_list");
      ASSERT_TRUE(st.ok());
      auto names = db::collect_rows<std::string>(*st, &db::map_database_name);
      for (const auto& n : *names) EXPECT_TRUE(n == "main" || n == "temp") << c.name << ": " << n;
    }
    EXPECT_TRUE(s->conn.in_transaction()) << c.name;
    insert_clone_session(id, std::move(s).value());

    EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", id}}), "null");
    // The first abort used the session up; a second one is an error, not a silent success.
    EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", id}}), "err:clone_session_not_found");
    EXPECT_EQ(clone_files(c.dest), std::set<std::string>{}) << c.name;
  }
  // The caller's folder is never changed, a link to the source included.
  EXPECT_FALSE(fs::exists(plain / kCloneTmpName));
}

TEST(CloneBegin, PoisonedLocks) {
  // A new fixture for each round, so that one poisoned lock cannot be the cause of the other
  // round's error.
  for (bool key_index : {true, false}) {
    CloneFixture f;
    make_db(f.root / "src", "ka", kSmallSchema, 12);
    const fs::path dest = f.dest("dest");
    if (key_index) {
      f.nb.states.get<keys::NotebookKeyIndex>().state.poison();
    } else {
      f.nb.states.get<preserve::MigrationInFlight>().paths.poison();
    }
    // The source is encrypted so that begin needs the key index at all. The digest matches
    // nothing, so the expected error also shows that the lock failure is reported before digests
    // are compared.
    EXPECT_EQ(f.begin(ref(f.root / "src", "ka", true), ref(dest, "q", false), std::string(64, '0')),
              "err:poisoned lock: another task failed inside")
        << key_index;
    EXPECT_EQ(clone_files(dest), std::set<std::string>{});
  }
}

TEST(CloneBegin, IdleSessionsAreSweptOnTheMonotonicClock) {
  os::ManualClock clock;
  // Installed before the fixture exists and taken out after the inner block has destroyed it, so
  // all the sessions of this test see the manual clock.
  os::set_clock(&clock);
  {
    CloneFixture f;
    make_db(f.root / "src", "", kSmallSchema, 12);
    const std::string digest = digest_of((f.root / "src/notes.db").string(), "");
    const fs::path dest = f.dest("dest");
    const Json r =
        f.ok("notes_db_clone_begin",
             {{"src", ref(f.root / "src", "p", false)}, {"dest", ref(dest, "q", false)}, {"expectedDigest", digest}});
    const std::string id = r.value("sessionId", "");
    const Json apply = {{"sessionId", id}, {"ops", Json::array()}};

    clock.advance(std::chrono::seconds(1800));  // exactly the limit: kept, and touched anew
    EXPECT_EQ(f.call("notes_db_clone_apply", apply), R"({"applied":0,"rowsAffected":0,"skipped":[]})");
    // Idle time counts from the last apply, not from begin. At 3600 seconds in total the session
    // has been idle for 1800 and is kept; one nanosecond more than 1800 since this second apply
    // ends it.
    clock.advance(std::chrono::seconds(1800));
    EXPECT_EQ(f.call("notes_db_clone_apply", apply), R"({"applied":0,"rowsAffected":0,"skipped":[]})");
    clock.advance(std::chrono::seconds(1800) + std::chrono::nanoseconds(1));
    // Moving the clock removes nothing by itself. The file stays until the next command sweeps the
    // idle sessions.
    EXPECT_EQ(clone_files(dest), std::set<std::string>{kCloneTmpName});
    // The sweep comes before the lookup, so even a commit that names the expired session cannot
    // save it.
    EXPECT_EQ(f.call("notes_db_clone_commit", {{"sessionId", id}}), "err:clone_session_not_found");
    EXPECT_EQ(clone_files(dest), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(dest / "notes.db"));
    EXPECT_EQ(f.call("notes_db_clone_abort", {{"sessionId", id}}), "err:clone_session_not_found");
  }
  // The clock is a local object, so the global pointer to it must be reset before the test
  // returns.
  os::set_clock(nullptr);
}

}  // namespace
}  // namespace quillmar::clone
