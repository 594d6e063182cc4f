// Read-only inspection on real plain and keyed SQLCipher files: every refusal in its
// order, and nothing created or changed in the notebook folder.
#include "quillmar/preserve/inspection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Both keys have the form of a real key, 64 hex digits. They differ in the first byte alone, so
// kOtherKey passes the format check and is refused when the file is read.
constexpr const char* kKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";
constexpr const char* kOtherKey = "00d29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";

// A notes.db with a meta table, keyed when a key is given.
void make_db(const fs::path& path, const char* key, const std::string& sql = "") {
  // A failed ASSERT leaves this helper and not the test that called it, so the failure shows up
  // here and the test still runs on.
  auto c = db::Connection::open(path.string(), db::kOpenFlagsCreate);
  ASSERT_TRUE(c.ok()) << c.status().message();
  if (key != nullptr) {
    // SQLCipher needs the key before the first statement touches the file, so this comes ahead of
    // the CREATE TABLE.
    ASSERT_TRUE(db::apply_key(*c, key).ok());
  }
  // The extra SQL runs last, when the table and its row exist, so a switch to WAL mode finds a
  // filled database.
  ASSERT_TRUE(c->exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
                      "INSERT INTO meta VALUES('preservation_source_v1', 'src');" +
                      sql)
                  .ok());
}

// Every name in the folder with its size and a hash of its bytes (folders as "dir").
std::map<std::string, std::string> contents(const fs::path& dir) {
  // A sorted map makes two listings comparable, since directory_iterator gives no fixed order.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The check follows links, so a dangling link is also stored as "dir", as is the case where
    // notes.db is a folder. An empty -wal becomes "0:" and the hash of an empty string.
    if (!e.is_regular_file()) {
      out[name] = "dir";
      continue;
    }
    const std::string bytes = read_file(e.path());
    out[name] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

TEST(Inspection, OpensOrRefusesInOrderAndTouchesNothing) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path& db)> setup;
    std::optional<std::string> key;
    // What the caller claims about the file, which need not be true: several cases pair a keyed
    // file with false or a plain one with true.
    bool expected_encrypted;
    std::string error;  // empty: opens; "prefix*": starts with it
  };
  // The cases below capture these two by reference, so they must stay alive until the loop has
  // ended.
  const auto plain = [](const fs::path& p) { make_db(p, nullptr); };
  const auto keyed = [](const fs::path& p) { make_db(p, kKey); };
  const Case cases[] = {
      {"no notes.db", [](const fs::path&) {}, std::nullopt, false, "source_db_missing"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }, std::nullopt, true,
       "source_db_missing"},
      {"an empty -wal without -shm",
       [&](const fs::path& p) {
         // The side files are written after make_db has let go of its connection, so that SQLite
         // does not clean them up or replace them when it closes.
         plain(p);
         write_file(p.string() + "-wal", "");
       },
       std::nullopt, true, "source_wal_unreadable"},
      {"-wal and -shm",
       [&](const fs::path& p) {
         plain(p);
         write_file(p.string() + "-wal", "");
         write_file(p.string() + "-shm", "");
       },
       std::nullopt, false, ""},
      {"-shm alone",
       [&](const fs::path& p) {
         plain(p);
         write_file(p.string() + "-shm", "");
       },
       std::nullopt, false, ""},
      {"keyed, taken for plain", keyed, std::string(kKey), false, "plain_expected_but_encrypted"},
      {"shorter than a header", [](const fs::path& p) { write_file(p, "SQLite format"); }, std::nullopt, false,
       "plain_expected_but_encrypted"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt, false,
       "plain_expected_but_encrypted"},
      {"keyed, a wrong key", keyed, std::string(kOtherKey), true, "source_unreadable: *"},
      {"keyed, no key", keyed, std::nullopt, true, "source_unreadable: *"},
      {"keyed, a key that is no key", keyed, std::string("abc"), true, "invalid_master_key_format"},
      {"keyed, its key", keyed, std::string(kKey), true, ""},
      {"plain with the encrypted flag", plain, std::nullopt, true, ""},
      {"plain", plain, std::nullopt, false, ""},
      {"a log-mode file closed cleanly", [](const fs::path& p) { make_db(p, kKey, "PRAGMA journal_mode=WAL;"); },
       std::string(kKey), true, ""},
  };
  // A numbered folder for each case keeps the side files of one from reaching the next.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    const fs::path path = dir / "notes.db";
    c.setup(path);
    // Taken after the setup and before the first open, so a difference at the end comes from the
    // inspection.
    const auto before = contents(dir);
    {
      // The inner block closes the connection before the folder is listed again, so files made or
      // removed on closing are noticed too.
      auto conn = open_db_for_inspection(path.string(), c.key, c.expected_encrypted);
      const std::string error = conn.ok() ? "" : conn.status().message();
      // For "source_unreadable: *" the star is cut off and only the start is compared, as the rest
      // is a message that the test does not fix.
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << error;
      } else {
        // An open that works gives an empty string here, which matches the empty `error` of the
        // cases that should open.
        EXPECT_EQ(error, c.error) << c.name;
      }
      if (conn.ok()) {
        // Reading a row proves more than a successful open: the pages must really decrypt and
        // parse.
        EXPECT_EQ(*read_meta_value(*conn, "preservation_source_v1"), "src") << c.name;
        // The insert would be valid on a writable connection, so its failure shows that this one
        // is read-only.
        EXPECT_FALSE(conn->exec("INSERT INTO meta VALUES('k', 'v');").ok()) << c.name;
      }
      // The second way in must open or refuse just as the first did. It runs while the first
      // connection may still be open, and its own result ends with this statement.
      EXPECT_EQ(open_source_readonly_blocking(path.string(), c.key, c.expected_encrypted).has_value(), conn.ok())
          << c.name;
    }
    EXPECT_EQ(contents(dir), before) << c.name;
  }
}

TEST(Inspection, ReadsALiveLogWithoutChangingIt) {
  TempDir tmp;
  const fs::path path = tmp / "notes.db";
  {
    auto c = db::Connection::open(path.string(), db::kOpenFlagsCreate);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(db::apply_key(*c, kKey).ok());
    // The table is created after the switch to WAL mode, so it too goes through the log first.
    ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);").ok());
    // Normally the last connection to close copies the log into the database and deletes it.
    // Turning this off leaves a filled -wal behind for the inspection to meet.
    ASSERT_TRUE(*c->set_no_checkpoint_on_close(true));
    // With automatic checkpoints off as well, the row stays in the log and does not reach
    // notes.db.
    ASSERT_TRUE(c->exec("PRAGMA wal_autocheckpoint=0; INSERT INTO meta VALUES('only_in_the_log', 'yes');").ok());
  }
  // Without a left-over log the rest of the test would prove nothing, so this stops it.
  ASSERT_TRUE(fs::exists(tmp / "notes.db-wal"));
  const std::string db_bytes = read_file(path), wal_bytes = read_file(tmp / "notes.db-wal");
  {
    auto conn = open_db_for_inspection(path.string(), std::string(kKey), true);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    // The row is found only if the inspection reads the log along with the database.
    EXPECT_EQ(*read_meta_value(*conn, "only_in_the_log"), "yes");
  }
  EXPECT_EQ(read_file(path), db_bytes);
  EXPECT_EQ(read_file(tmp / "notes.db-wal"), wal_bytes);
  // The three names are the database, its -wal and its -shm. The bytes of the -shm are not
  // compared.
  EXPECT_EQ(contents(tmp.path()).size(), 3u);
}

TEST(Inspection, MetaValues) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string schema;
    std::string key;
    std::string answer;  // "none", "error", or the value
  };
  // A missing table, key column or row counts as no entry, while a missing value column or a value
  // that is not text is an error. In "a number" the value column has no type on purpose: with
  // TEXT, SQLite would store the 5 as the text '5' and the case would not test a number.
  const Case cases[] = {
      {"a value", "CREATE TABLE meta(key TEXT, value TEXT); INSERT INTO meta VALUES('k', 'v');", "k", "v"},
      {"no row", "CREATE TABLE meta(key TEXT, value TEXT);", "k", "none"},
      {"a NULL value", "CREATE TABLE meta(key TEXT, value TEXT); INSERT INTO meta VALUES('k', NULL);", "k", "error"},
      {"a number", "CREATE TABLE meta(key TEXT, value); INSERT INTO meta VALUES('k', 5);", "k", "error"},
      {"no key column", "CREATE TABLE meta(name TEXT, value TEXT); INSERT INTO meta VALUES('k', 'v');", "k", "none"},
      {"no meta table", "CREATE TABLE Meta2(key TEXT, value TEXT);", "k", "none"},
      {"no value column", "CREATE TABLE meta(key TEXT); INSERT INTO meta VALUES('k');", "k", "error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = tmp / (std::to_string(n++) + ".db");
    {
      // The writer's block ends before the inspection opens the file, so no write connection is
      // left beside it.
      auto w = db::Connection::open(path.string(), db::kOpenFlagsCreate);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w->exec(c.schema).ok()) << c.name;
    }
    auto conn = open_db_for_inspection(path.string(), std::nullopt, false);
    ASSERT_TRUE(conn.ok()) << c.name;
    auto v = read_meta_value(*conn, c.key);
    // The result holds an optional: the first star takes the optional out of the result and the
    // second the string out of the optional. An error must be ruled out before either is used.
    const std::string answer = !v.ok() ? "error" : v->has_value() ? **v : "none";
    EXPECT_EQ(answer, c.answer) << c.name << ": " << (v.ok() ? "" : v.status().message());
  }
}

}  // namespace
}  // namespace quillmar::preserve
