// The SQLCipher build: codec on, raw keys, 4.5.5.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quillmar/testsupport/temp_dir.h"

namespace {

// The x'...' form with 64 hex digits hands SQLCipher the 32 raw key bytes, so no passphrase
// derivation runs.
const char* kKey = "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\";";

sqlite3* open(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  return db;
}

// Errors come back as "error: ..." text, so a test can compare a failure like a value; no row
// gives an empty string.
std::string one(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  else if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  // An unfinalized statement would make the later sqlite3_close fail with SQLITE_BUSY.
  sqlite3_finalize(st);
  return out;
}

TEST(SqlCipher, RawKeyEncryptsReopensAndRefusesAWrongKey) {
  quillmar::testing::TempDir dir;
  std::string path = (dir / "notes.db").string();
  sqlite3* db = open(path);
  ASSERT_EQ(sqlite3_exec(db, kKey, nullptr, nullptr, nullptr), SQLITE_OK);
  // rfind at position 0 is a prefix test, so an edition suffix after the number is accepted.
  EXPECT_EQ(one(db, "PRAGMA cipher_version;").rfind("4.5.5", 0), 0u);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('secret');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  std::string bytes = quillmar::testing::read_file(path);
  ASSERT_GE(bytes.size(), 16u);
  // A plain database starts with these 15 characters and a NUL; SQLCipher keeps its salt there.
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(bytes.find("secret"), std::string::npos);

  db = open(path);
  ASSERT_EQ(sqlite3_exec(db, kKey, nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(one(db, "SELECT x FROM t;"), "secret");
  sqlite3_close(db);

  db = open(path);
  // Only the first byte differs (2D becomes 00). Setting a key reads no page, so this succeeds and
  // the mismatch surfaces at the first query.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA key = \"x'00D29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\";",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master;"), "error: file is not a database");
  sqlite3_close(db);
}

}  // namespace
