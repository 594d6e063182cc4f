// The schema description of a real database file: tables by name, columns in table order
// with their types, constraints and defaults, and the user version.
#include "quillmar/db/schema_info.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillmar::db
