// The schema description of a real database file: tables by name, columns in table order
// with their types, constraints and defaults, and the user version.
#include "quillmar/db/schema_info.h"

#include <gtest/gtest.h>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

TEST(SchemaInfo, DescribesTheMainSchema) {
  testing::TempDir dir;
  auto c = Connection::open((dir / "notes.db").string(), kOpenFlagsCreate);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->exec("CREATE TABLE zeta(b INTEGER NOT NULL DEFAULT 0, a, PRIMARY KEY (a, b));"
                      "CREATE TABLE \"we\"\"ird\"(x TEXT DEFAULT 'n''o');"
                      "CREATE TABLE alpha(id TEXT PRIMARY KEY);"
                      "CREATE INDEX i ON alpha(id); CREATE VIEW v AS SELECT 1;"
                      "PRAGMA user_version = -7;")
                  .ok());
  auto info = load_schema_info(*c);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(
      json::to_text(*info),
      R"({"userVersion":-7,"tables":[)"
      R"({"name":"alpha","columns":[{"name":"id","type":"TEXT","notNull":false,"defaultValue":null,"pk":1}]},)"
      R"({"name":"we\"ird","columns":[{"name":"x","type":"TEXT","notNull":false,"defaultValue":"'n''o'","pk":0}]},)"
      R"({"name":"zeta","columns":[{"name":"b","type":"INTEGER","notNull":true,"defaultValue":"0","pk":2},)"
      R"({"name":"a","type":"","notNull":false,"defaultValue":null,"pk":1}]}]})");
  EXPECT_EQ(schema_user_version(*c, "main").value(), -7);
  EXPECT_FALSE(schema_user_version(*c, "nowhere").ok());
}

// Which tables count as the user's, for "main" and for an attached keyed file alike.
TEST(SchemaInfo, UserTablesLeaveOutTheEnginesNames) {
  testing::TempDir dir;
  const std::string keyed = (dir / "src.db").string();
  {
    auto k = Connection::open(keyed, kOpenFlagsCreate);
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(apply_key(*k, std::string(64, 'c')).ok());
    ASSERT_TRUE(k->exec("CREATE TABLE b(x); CREATE TABLE sqliteB(x); CREATE TABLE a(x); PRAGMA user_version = 12;").ok());
  }
  auto c = Connection::open((dir / "notes.db").string(), kOpenFlagsCreate);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->exec("CREATE TABLE sqlite(x); CREATE TABLE sqliteX(x); CREATE TABLE SQLite1(x);"
                      "CREATE TABLE \"Z\"(x); CREATE TABLE \"a\"\"b\"(x); CREATE TABLE t(x);"
                      "CREATE INDEX ti ON t(x); CREATE VIEW tv AS SELECT x FROM t;"
                      "CREATE TRIGGER tt AFTER INSERT ON t BEGIN SELECT 1; END;"
                      "INSERT INTO t VALUES (1); ANALYZE;")
                  .ok());
  // "sqlite" alone is the user's; the engine's sqlite_stat1 and any name that continues
  // "sqlite" in any letter case are not. Byte order puts upper case first.
  EXPECT_EQ(list_user_tables(*c, "main").value(), (std::vector<std::string>{"Z", "a\"b", "sqlite", "t"}));
  EXPECT_TRUE(table_columns(*c, "main", "missing").value().empty());
  // Columns keep their declared order whatever their number.
  std::string wide = "CREATE TABLE wide(";
  for (int i = 39; i >= 0; --i) wide += "c" + std::to_string(i) + (i == 0 ? ");" : ", ");
  ASSERT_TRUE(c->exec(wide).ok());
  auto wide_cols = table_columns(*c, "main", "wide");
  ASSERT_TRUE(wide_cols.ok()) << wide_cols.status().message();
  ASSERT_EQ(wide_cols->size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*wide_cols)[i].name, "c" + std::to_string(39 - i));
  auto quoted = table_columns(*c, "main", "a\"b");
  ASSERT_TRUE(quoted.ok()) << quoted.status().message();
  ASSERT_EQ(quoted->size(), 1u);

  ASSERT_TRUE(c->exec("ATTACH DATABASE '" + keyed + "' AS src KEY \"x'" + std::string(64, 'c') + "'\"").ok());
  EXPECT_EQ(list_user_tables(*c, "src").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(schema_user_version(*c, "src").value(), 12);
  EXPECT_EQ(table_columns(*c, "src", "a").value().size(), 1u);
  EXPECT_FALSE(list_user_tables(*c, "nowhere").ok());
}

}  // namespace
}  // namespace quillmar::db
