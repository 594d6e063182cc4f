// The patch operations on a small real database: one table of cases per operation kind
// (the result record and what the tables hold afterwards), the value conversion, and names
// made to break out of their quotes, which are skipped and change nothing.
#include "quillmar/clone/patch_apply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone {
namespace {

constexpr const char* kFixture =
    "CREATE TABLE notes(id TEXT PRIMARY KEY, title TEXT, content TEXT, trashed_at INTEGER, res TEXT);"
    "CREATE TABLE note_links(source_id TEXT, target_id TEXT);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE folios(id TEXT PRIMARY KEY, name TEXT);"
    "CREATE TABLE note_custom_order(note_id TEXT, scope TEXT);"
    "CREATE TABLE nums(v);"
    "INSERT INTO notes VALUES ('a', 'A', 'x', NULL, '[\"r1\", 1, {\"b\": 1, \"a\": 2}, \"r3\"]'),"
    " ('b', 'B', 'y', 5, 'r1'), ('c', 'C', NULL, 6, '\"r1\"'), ('d', 'D', 'z', NULL, '{\"r1\": 1}');"
    "INSERT INTO note_links VALUES ('b', 'a'), ('a', 'b'), ('c', 'x');"
    "INSERT INTO meta VALUES ('k1', 'v1');"
    "INSERT INTO folios VALUES ('f1', 'F1'), ('f2', 'F2');"
    "INSERT INTO note_custom_order VALUES ('a', 'res:1'), ('b', 'a/x'), ('c', 'ab'), ('d', NULL);"
    "INSERT INTO nums VALUES (1);";

// What the fixture's tables hold, one text per table.
constexpr const char* kNotes =
    "SELECT group_concat(id || ':' || coalesce(title, '-') || ':' || coalesce(content, '-') || ':' ||"
    " coalesce(trashed_at, '-'), ' ') FROM (SELECT * FROM notes ORDER BY id)";
constexpr const char* kRes =
    "SELECT group_concat(id || '=' || coalesce(res, '-'), ' ') FROM (SELECT * FROM notes ORDER BY id)";
constexpr const char* kLinks =
    "SELECT coalesce(group_concat(source_id || '>' || target_id, ' '), '') FROM"
    " (SELECT * FROM note_links ORDER BY 1, 2)";
constexpr const char* kMeta = "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM meta ORDER BY key)";
constexpr const char* kFolioNames =
    "SELECT group_concat(id || '=' || name, ' ') FROM (SELECT * FROM folios ORDER BY id)";
constexpr const char* kOrder =
    "SELECT coalesce(group_concat(note_id || '=' || coalesce(scope, '-'), ' '), '') FROM"
    " (SELECT * FROM note_custom_order ORDER BY note_id)";

struct Case {
  const char* name;
  std::string ops;   // the JSON list
  std::string want;  // the result record, or "err:" and the error
  const char* check = kNotes;
  std::string rows;  // what `check` reads afterwards
  std::string pre = "";
  std::string folios = "";  // the recorded folio ids, joined by ","
};

class PatchApply : public ::testing::Test {
 protected:
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      quillmar::testing::TempDir dir;
      auto conn = db::Connection::open((dir / "clone.db").string(), db::kOpenFlagsCreate);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec(std::string(kFixture) + c.pre).ok()) << c.name;
      ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
      std::vector<records::DbPatchOp> ops;
      for (const Json& j : Json::parse(c.ops)) {
        auto op = records::read_dbpatchop(j);
        ASSERT_TRUE(op.ok()) << c.name << ": " << op.status().message();
        ops.push_back(std::move(op).value());
      }
      std::set<std::string> folios;
      auto r = apply_db_patch_ops(*conn, ops, folios);
      EXPECT_EQ(r.ok() ? json::to_text(*r) : "err:" + r.status().message(), c.want) << c.name;
      auto rows = conn->query_text(c.check);
      ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.status().message();
      EXPECT_EQ(*rows, c.rows) << c.name;
      std::string ids;
      for (const auto& id : folios) ids += (ids.empty() ? "" : ",") + id;
      EXPECT_EQ(ids, c.folios) << c.name;
    }
  }
};

std::string result(int applied, int rows, const std::string& skipped = "") {
  return "{\"applied\":" + std::to_string(applied) + ",\"rowsAffected\":" + std::to_string(rows) + ",\"skipped\":[" +
         skipped + "]}";
}

constexpr const char* kNotesBefore = "a:A:x:- b:B:y:5 c:C:-:6 d:D:z:-";

TEST_F(PatchApply, UpdateCell) {
  run({
      {"one cell",
       R"([{"kind":"UpdateCell","table":"notes","keyColumn":"id","keyValue":"a","column":"title","value":"Z"}])",
       result(1, 1), kNotes, "a:Z:x:- b:B:y:5 c:C:-:6 d:D:z:-"},
      {"no row matches",
       R"([{"kind":"UpdateCell","table":"notes","keyColumn":"id","keyValue":7,"column":"title","value":1}])",
       result(1, 0), kNotes, kNotesBefore},
      {"missing key column names the column",
       R"([{"kind":"UpdateCell","table":"notes","keyColumn":"nope","keyValue":"a","column":"title","value":"Z"}])",
       result(0, 0, R"("UpdateCell notes.title")"), kNotes, kNotesBefore},
      {"letter case differs",
       R"([{"kind":"UpdateCell","table":"notes","keyColumn":"id","keyValue":"a","column":"Title","value":"Z"},{"kind":"UpdateCell","table":"Notes","keyColumn":"id","keyValue":"a","column":"title","value":"Z"}])",
       result(0, 0, R"("UpdateCell notes.Title","UpdateCell Notes.title")"), kNotes, kNotesBefore},
      {"an array value",
       R"([{"kind":"UpdateCell","table":"notes","keyColumn":"id","keyValue":"a","column":"title","value":[1]}])",
       "err:unsupported_value_type", kNotes, kNotesBefore},
  });
}

TEST_F(PatchApply, SetColumnAll) {
  run({
      {"every row", R"([{"kind":"SetColumnAll","table":"notes","column":"content","value":null}])", result(1, 4),
       kNotes, "a:A:-:- b:B:-:5 c:C:-:6 d:D:-:-"},
      {"a boolean", R"([{"kind":"SetColumnAll","table":"notes","column":"content","value":true}])", result(1, 4),
       kNotes, "a:A:1:- b:B:1:5 c:C:1:6 d:D:1:-"},
      {"missing column", R"([{"kind":"SetColumnAll","table":"notes","column":"gone","value":1}])",
       result(0, 0, R"("SetColumnAll notes.gone")"), kNotes, kNotesBefore},
  });
}

TEST_F(PatchApply, RemapValues) {
  run({
      {"two keys, others kept",
       R"([{"kind":"RemapValues","table":"notes","column":"title","map":{"B":"Y","A":"X","Q":"W"}}])", result(1, 2),
       kNotes, "a:X:x:- b:Y:y:5 c:C:-:6 d:D:z:-"},
      {"empty map", R"([{"kind":"RemapValues","table":"notes","column":"title","map":{}}])", result(1, 0), kNotes,
       kNotesBefore},
      {"missing table", R"([{"kind":"RemapValues","table":"gone","column":"title","map":{"A":"X"}}])",
       result(0, 0, R"("RemapValues gone.title")"), kNotes, kNotesBefore},
  });
}

TEST_F(PatchApply, RemapJsonArray) {
  run({
      {"strings of arrays only",
       R"([{"kind":"RemapJsonArray","table":"notes","column":"res","map":{"r1":"r2","r3":"r3"}}])", result(1, 1), kRes,
       R"(a=["r2",1,{"a":2,"b":1},"r3"] b=r1 c="r1" d={"r1": 1})"},
      {"no element matches", R"([{"kind":"RemapJsonArray","table":"notes","column":"res","map":{"zz":"r2"}}])",
       result(1, 0), kRes, R"(a=["r1", 1, {"b": 1, "a": 2}, "r3"] b=r1 c="r1" d={"r1": 1})"},
      {"a value that is not text", R"([{"kind":"RemapJsonArray","table":"nums","column":"v","map":{"1":"2"}}])",
       "err:Invalid column type Integer at index: 1, name: v", "SELECT CAST(v AS TEXT) FROM nums", "1"},
  });
}

TEST_F(PatchApply, RemapPrefix) {
  run({
      {"delete",
       R"([{"kind":"RemapPrefix","table":"note_custom_order","column":"scope","from":"res:","to":"","op":"delete"}])",
       result(1, 1), kOrder, "b=a/x c=ab d=-"},
      {"replace",
       R"([{"kind":"RemapPrefix","table":"note_custom_order","column":"scope","from":"a/","to":"b/","op":"replace"}])",
       result(1, 1), kOrder, "a=res:1 b=b/x c=ab d=-"},
      {"empty prefix matches every value",
       R"([{"kind":"RemapPrefix","table":"note_custom_order","column":"scope","from":"","to":"","op":"delete"}])",
       result(1, 3), kOrder, "d=-"},
      {"missing column",
       R"([{"kind":"RemapPrefix","table":"note_custom_order","column":"s","from":"","to":"","op":"delete"}])",
       result(0, 0, R"("RemapPrefix note_custom_order.s")"), kOrder, "a=res:1 b=a/x c=ab d=-"},
  });
}

TEST_F(PatchApply, DeleteRows) {
  run({
      {"each value, null matching nothing",
       R"([{"kind":"DeleteRows","table":"notes","column":"id","values":["a",null,"zz","d"]}])", result(1, 2), kNotes,
       "b:B:y:5 c:C:-:6"},
      {"empty list", R"([{"kind":"DeleteRows","table":"notes","column":"id","values":[]}])", result(1, 0), kNotes,
       kNotesBefore},
      {"an object value after a deleted row",
       R"([{"kind":"DeleteRows","table":"notes","column":"id","values":["a",{"x":1}]}])", "err:unsupported_value_type",
       kNotes, "b:B:y:5 c:C:-:6 d:D:z:-"},
  });
}

TEST_F(PatchApply, InsertAndUpsertRow) {
  run({
      {"known keys kept in key order",
       R"([{"kind":"InsertRow","table":"meta","values":{"value":"v2","key":"k2","extra":1}}])",
       result(1, 1, R"("InsertRow meta.extra")"), kMeta, "k1=v1 k2=v2"},
      {"no known key", R"([{"kind":"InsertRow","table":"meta","values":{"b":1,"a":2}}])",
       result(0, 0, R"("InsertRow meta.a","InsertRow meta.b")"), kMeta, "k1=v1"},
      {"a taken key", R"([{"kind":"InsertRow","table":"meta","values":{"key":"k1","value":"v"}}])",
       "err:UNIQUE constraint failed: meta.key", kMeta, "k1=v1"},
      {"upsert replaces", R"([{"kind":"UpsertRow","table":"meta","values":{"value":"v9","key":"k1"}}])", result(1, 1),
       kMeta, "k1=v9"},
      {"upsert on a missing table reports as insert", R"([{"kind":"UpsertRow","table":"gone","values":{"key":"k"}}])",
       result(0, 0, R"("InsertRow gone")"), kMeta, "k1=v1"},
  });
}

TEST_F(PatchApply, UpdateRow) {
  run({
      {"known keys set",
       R"([{"kind":"UpdateRow","table":"notes","keyColumn":"id","keyValue":"b","set":{"title":"T","zz":1,"content":"c"}}])",
       result(1, 1, R"("UpdateRow notes.zz")"), kNotes, "a:A:x:- b:T:c:5 c:C:-:6 d:D:z:-"},
      {"empty set", R"([{"kind":"UpdateRow","table":"notes","keyColumn":"id","keyValue":"b","set":{}}])", result(0, 0),
       kNotes, kNotesBefore},
      {"missing key column",
       R"([{"kind":"UpdateRow","table":"notes","keyColumn":"nope","keyValue":"b","set":{"title":"T"}}])",
       result(0, 0, R"("UpdateRow notes.nope")"), kNotes, kNotesBefore},
  });
}

TEST_F(PatchApply, PurgeTrashedNotes) {
  const std::string purge = R"([{"kind":"PurgeTrashedNotes"}])";
  run({
      {"links from purged notes go, links to them and order rows stay", purge, result(1, 4), kLinks, "a>b"},
      {"order rows stay", purge, result(1, 4), kOrder, "a=res:1 b=a/x c=ab d=-"},
      {"without note_links", purge, result(1, 2), kNotes, "a:A:x:- d:D:z:-", "DROP TABLE note_links;"},
      {"without notes.trashed_at", purge, result(0, 0, R"("PurgeTrashedNotes notes.trashed_at")"), kLinks,
       "a>b b>a c>x", "ALTER TABLE notes DROP COLUMN trashed_at;"},
  });
}

TEST_F(PatchApply, PatchFolio) {
  run({
      {"known keys set, id recorded", R"([{"kind":"PatchFolio","id":"f1","set":{"name":"N","zz":1}}])",
       result(1, 1, R"("PatchFolio folios.zz")"), kFolioNames, "f1=N f2=F2", "", "f1"},
      {"nothing to set still records",
       R"([{"kind":"PatchFolio","id":"f9","set":{"zz":1}},{"kind":"PatchFolio","id":"f9","set":{}}])",
       result(2, 0, R"("PatchFolio folios.zz")"), kFolioNames, "f1=F1 f2=F2", "", "f9"},
      {"no folios table", R"([{"kind":"PatchFolio","id":"f1","set":{}}])", result(0, 0, R"("PatchFolio folios")"),
       "SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE name = 'folios'", "0", "DROP TABLE folios;"},
  });
}

TEST_F(PatchApply, NamesThatLeaveTheirQuotesAreSkipped) {
  const std::string evil = R"(notes\"; DROP TABLE notes; --)";
  run({
      {"table and columns",
       R"([{"kind":"UpdateCell","table":")" + evil +
           R"(","keyColumn":"id","keyValue":"a","column":"title","value":1},)"
           R"({"kind":"SetColumnAll","table":"notes","column":"title\" = 1; DROP TABLE notes; --","value":1},)"
           R"({"kind":"InsertRow","table":"meta","values":{"key\") VALUES (1); DROP TABLE meta; --":1}},)"
           R"({"kind":"DeleteRows","table":"notes","column":"id\" OR 1=1 --","values":["a"]}])",
       result(
           0, 0,
           R"("UpdateCell notes\"; DROP TABLE notes; --.title","SetColumnAll notes.title\" = 1; DROP TABLE notes; --",)"
           R"("InsertRow meta.key\") VALUES (1); DROP TABLE meta; --","DeleteRows notes.id\" OR 1=1 --")"),
       "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)",
       "folios meta note_custom_order note_links notes nums"},
  });
  // A table whose real name holds a quote is reached through its quoted name.
  run({
      {"a quote inside a real name", R"([{"kind":"SetColumnAll","table":"we\"ird","column":"c\"ol","value":"v"}])",
       result(1, 1), R"(SELECT "c""ol" FROM "we""ird")", "v",
       R"(CREATE TABLE "we""ird"("c""ol"); INSERT INTO "we""ird" VALUES (1);)"},
  });
}

TEST(JsonToSqlValue, EachKind) {
  const auto value = [](const std::string& text) { return json_to_sql_value(Json::parse(text)); };
  EXPECT_EQ(std::get<std::int64_t>(*value("true")), 1);
  EXPECT_EQ(std::get<std::int64_t>(*value("false")), 0);
  EXPECT_EQ(std::get<std::int64_t>(*value("-1")), -1);
  EXPECT_EQ(std::get<std::int64_t>(*value("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(std::get<std::int64_t>(*value("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(std::get<double>(*value("18446744073709551615")), 18446744073709551616.0);
  EXPECT_EQ(std::get<double>(*value("1.5")), 1.5);
  EXPECT_EQ(std::get<std::string>(*value("\"s\"")), "s");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*value("null")));
  for (const char* bad : {"[1]", "{}"}) EXPECT_EQ(value(bad).status().message(), "unsupported_value_type") << bad;
}

}  // namespace
}  // namespace quillmar::clone
