// Row mappers over real database files: conflict copies of several shapes, table_info rows
// and a list that fails part-way.
#include "quillmar/db/row_mappers.h"

#include <gtest/gtest.h>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/schema_info.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

// Builds small SQLite files from literal DDL and checks what the conflict scan, the column and
// table listings and the link list return, or which error they give. Each case calls plain_db,
// which creates copy.db in the directory it is given, runs the DDL and moves the open connection
// out to the caller. The file name is fixed, so each schema needs a directory of its own. That
// directory is declared before the connection, so the connection is destroyed first.
Connection plain_db(const testing::TempDir& dir, const std::string& ddl) {
  auto c = Connection::open(dir.str() + "/copy.db", kOpenFlagsCreate);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->exec(ddl).ok()) << ddl;
  return std::move(c).value();
}

TEST(ConflictScan, CopiesOfDifferentShapes) {
  {
    testing::TempDir dir;
    Connection c =
        plain_db(dir,
                 "CREATE TABLE notes (id TEXT, title TEXT, content TEXT, created_at INTEGER, updated_at INTEGER, "
                 "tags TEXT, extra_col TEXT);"
                 "INSERT INTO notes VALUES ('n', 'T', '{}', 1, 2, '[]', 'x');");
    auto r = scan_conflict_notes(c);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0].title, "T");
    EXPECT_EQ(r->rows[0].tags, "[]");
    // The table has neither of these columns, yet the scan succeeds and leaves both fields unset.
    EXPECT_FALSE(r->rows[0].shard_num);
    EXPECT_FALSE(r->rows[0].thumbnail_explicit);
    EXPECT_EQ(r->unknown_columns, std::vector<std::string>{"extra_col"});
  }
  {
    testing::TempDir dir;
    Connection c = plain_db(dir, "CREATE TABLE notes (id TEXT, content TEXT, created_at INTEGER, updated_at INTEGER);");
    // With no rows, the absent title column goes unreported; the same scan fails once a row has to
    // be mapped, and its message names the column.
    auto empty = scan_conflict_notes(c);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->rows.empty());
    ASSERT_TRUE(c.exec("INSERT INTO notes VALUES ('n', '{}', 1, 2)").ok());
    auto r = scan_conflict_notes(c);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("title"), std::string::npos) << r.status().message();
  }
  {
    testing::TempDir dir;
    Connection c = plain_db(dir, "CREATE TABLE other (x);");
    EXPECT_EQ(scan_conflict_notes(c).status().message(), "conflict_db_no_notes_table");
  }
}

TEST(RowMappers, TableInfoAndPartialFailure) {
  testing::TempDir dir;
  Connection c = plain_db(dir,
                          "CREATE TABLE t (a, b TEXT NOT NULL DEFAULT 'z', c INTEGER PRIMARY KEY);"
                          "CREATE TABLE links (source_id, target_id);");
  auto cols = table_columns(c, "main", "t");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].type, "");
  EXPECT_FALSE((*cols)[0].not_null);
  EXPECT_TRUE((*cols)[1].not_null);
  // The default comes back as SQL text, so its quotes are part of the value.
  EXPECT_EQ((*cols)[1].default_value, "'z'");
  // A position within the primary key, counted from 1: c is the third column but the key's first
  // part.
  EXPECT_EQ((*cols)[2].pk, 1);
  EXPECT_EQ(*list_user_tables(c, "main"), (std::vector<std::string>{"links", "t"}));
  // A quote in a schema name stays inside the identifier.
  EXPECT_FALSE(list_user_tables(c, "main\".sqlite_master --").ok());

  // Row s9 gets an unquoted NULL target, with nine good rows before it and two after, so neither a
  // shortened list nor a skipped row would pass.
  for (int i = 0; i < 12; ++i) {
    std::string target = i == 9 ? "NULL" : "'t'";
    ASSERT_TRUE(c.exec("INSERT INTO links VALUES ('s" + std::to_string(i) + "', " + target + ")").ok());
  }
  // The inserts and the table listing above use the name links, so the rename has to follow them.
  ASSERT_TRUE(c.exec("ALTER TABLE links RENAME TO note_links").ok());
  auto links = list_note_links(c);
  ASSERT_FALSE(links.ok());  // the tenth row fails the whole list
  EXPECT_NE(links.status().message().find("Null"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::db
