// Facet definitions and the hand-made orders through the dispatcher.
#include <gtest/gtest.h>

#include "folio_fixture.h"

namespace quillmar::folios {
namespace {

using testing::Notebook;

// Sends facet definition and custom order commands through the dispatcher as JSON, compares each
// reply, then reads the tables with plain SQL to see what was stored. Each test owns one Notebook
// and its steps build on rows left by earlier steps, so moving a step changes what later ones
// expect. A refused write is followed by a look at the table, which must still hold the earlier
// rows.
TEST(FacetDefinitions, UpsertLoadAndDelete) {
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_load_facet_definitions", nb.args()), "[]");
  EXPECT_EQ(nb.call("notes_db_upsert_facet_definition",
                    nb.args(R"("row":{"id":"a","notebook_id":"other","name":"A","options":"not json","sort_order":2,)"
                            R"("created_at":"c1","updated_at":"u1","extra":1})")),
            "null");
  // A row may also come as an array, read in column order: id, notebook_id, name, options,
  // sort_order, created_at, updated_at.
  EXPECT_EQ(nb.call("notes_db_upsert_facet_definition", nb.args(R"("row":["b","nb","B","[]",1,"c","u"])")), "null");
  // The id alone decides the conflict: the stored "a" belongs to notebook "other", yet this row
  // replaces it, and only created_at keeps its old value, c1.
  EXPECT_EQ(nb.call("notes_db_upsert_facet_definition", nb.args(R"("row":["a","nb","A2","[1]",0,"c9","u9"])")), "null");
  EXPECT_EQ(nb.call("notes_db_load_facet_definitions", nb.args()),
            R"([{"id":"a","notebook_id":"nb","name":"A2","options":"[1]","sort_order":0,"created_at":"c1",)"
            R"("updated_at":"u9"},{"id":"b","notebook_id":"nb","name":"B","options":"[]","sort_order":1,)"
            R"("created_at":"c","updated_at":"u"}])");
  // Options must be a text, created_at must be present, sort_order must be whole and name must not
  // be null. The rfind at position 0 tests for a prefix, so the end of the message is left open.
  for (const char* bad : {R"(["x","nb","X",[],0,"c","u"])",
                          R"({"id":"x","notebook_id":"nb","name":"X","options":"[]",)"
                          R"("sort_order":0,"updated_at":"u"})",
                          R"(["x","nb","X","[]",1.5,"c","u"])", R"(["x","nb",null,"[]",1,"c","u"])"}) {
    EXPECT_EQ(nb.call("notes_db_upsert_facet_definition", nb.args(std::string("\"row\":") + bad))
                  .rfind("err:invalid args `row`", 0),
              0u)
        << bad;
  }
  EXPECT_EQ(nb.query("SELECT count(*) FROM facet_definitions"), "2");
  nb.exec(
      "CREATE TRIGGER keep_b BEFORE DELETE ON facet_definitions WHEN OLD.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // "a" is named first and the trigger does not guard it, so its survival shows that one refused
  // id undoes the whole call.
  EXPECT_EQ(nb.call("notes_db_delete_facet_definitions", nb.args(R"("ids":["a","b"])")), "err:kept");
  EXPECT_EQ(nb.query("SELECT id FROM facet_definitions ORDER BY id"), "a;b");
  EXPECT_EQ(nb.call("notes_db_delete_facet_definitions", nb.args(R"("ids":["a","zz"])")), "null");
  EXPECT_EQ(nb.query("SELECT id FROM facet_definitions ORDER BY id"), "b");
  EXPECT_EQ(nb.call("notes_db_delete_facet_definitions", R"({"notebookPath":"/nowhere","ids":[]})"), "null");
}

TEST(CustomOrder, SaveReplacesTheScopeWhollyOrNotAtAll) {
  Notebook nb;
  // Note d sits in both folio:f and folio:F, so a scope comparison that ignored case would lose a
  // row.
  nb.exec("INSERT INTO note_custom_order VALUES('c','folio:f',0),('d','folio:f',1),('d','folio:F',0),('a','nb:1',4)");
  // The cases run in order on one table. Saving x, y, x fails on the repeated x, and a, b, c must
  // come back. Deleting note a takes it out of both folio:f and nb:1 and leaves b and c at 1 and
  // 2, with the gap open. The scope "folio:" removes nothing because it is compared whole, and an
  // empty list clears its scope.
  struct Case {
    const char* cmd;
    const char* more;
    const char* reply;
    const char* rows;  // every row, by scope then position
  } cases[] = {
      {"notes_db_save_custom_order", R"("scope":"folio:f","noteIds":["a","b","c"])", "null",
       "d|folio:F|0;a|folio:f|0;b|folio:f|1;c|folio:f|2;a|nb:1|4"},
      {"notes_db_save_custom_order", R"("scope":"folio:f","noteIds":["x","y","x"])",
       "err:UNIQUE constraint failed: note_custom_order.note_id, note_custom_order.scope",
       "d|folio:F|0;a|folio:f|0;b|folio:f|1;c|folio:f|2;a|nb:1|4"},
      {"notes_db_delete_custom_order_entry", R"("noteId":"a")", "null", "d|folio:F|0;b|folio:f|1;c|folio:f|2"},
      {"notes_db_save_custom_order", R"("scope":"","noteIds":[""])", "null", "||0;d|folio:F|0;b|folio:f|1;c|folio:f|2"},
      {"notes_db_delete_custom_order_scope", R"("scope":"folio:")", "null", "||0;d|folio:F|0;b|folio:f|1;c|folio:f|2"},
      {"notes_db_save_custom_order", R"("scope":"folio:f","noteIds":[])", "null", "||0;d|folio:F|0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb.call(c.cmd, nb.args(c.more)), c.reply) << c.more;
    EXPECT_EQ(nb.query("SELECT note_id, scope, sort_order FROM note_custom_order ORDER BY scope, sort_order"), c.rows)
        << c.more;
  }
}

TEST(CustomOrder, LoadListAndRanks) {
  Notebook nb;
  // The scopes %x, _x and a\x hold characters with a meaning in LIKE patterns or their escapes;
  // used as prefixes below, they must match only themselves.
  nb.exec(
      "INSERT INTO note_custom_order VALUES('b','bl:n',-3),('a','bl:n',7),('c','BL:n',0),('d','bl:m',1),"
      "('e','%x',0),('f','_x',0),('g','ax',0),('h','a\\x',0),('i','folio:f',1),('j','folio:f',0)");
  struct Case {
    const char* cmd;
    const char* more;
    const char* reply;
  } cases[] = {
      {"notes_db_load_custom_order", R"("scope":"folio:f")", R"(["j","i"])"},
      {"notes_db_load_custom_order", R"("scope":"folio:")", "[]"},
      {"notes_db_list_custom_order_scopes", R"("prefix":"bl:")", R"(["bl:m","bl:n"])"},
      {"notes_db_list_custom_order_scopes", R"("prefix":"%")", R"(["%x"])"},
      {"notes_db_list_custom_order_scopes", R"("prefix":"_")", R"(["_x"])"},
      {"notes_db_list_custom_order_scopes", R"("prefix":"a\\")", R"(["a\\x"])"},
      {"notes_db_list_custom_order_scopes", R"("prefix":"")", "err:empty_prefix"},
      {"notes_db_load_custom_order_ranks", R"("scope":"bl:m")", R"([{"note_id":"d","sort_order":1}])"},
      {"notes_db_load_custom_order_ranks", R"("scope":"bl:")", "[]"},
      {"notes_db_load_custom_order_ranks", R"("scope":"BL:n")",
       "err:unsupported_scope: ranks are only available for 'bl:' scopes"},
      {"notes_db_load_custom_order_ranks", R"("scope":"bl")",
       "err:unsupported_scope: ranks are only available for 'bl:' scopes"},
  };
  for (const auto& c : cases) EXPECT_EQ(nb.call(c.cmd, nb.args(c.more)), c.reply) << c.cmd << " " << c.more;
  auto ranks = Json::parse(nb.call("notes_db_load_custom_order_ranks", nb.args(R"("scope":"bl:n")")));
  ASSERT_EQ(ranks.size(), 2u);
  if (ranks[0]["note_id"] == "a") std::swap(ranks[0], ranks[1]);  // the statement fixes no order
  // Ranks are the stored numbers, negatives and gaps included, not positions counted from 0.
  EXPECT_EQ(json::dump(ranks), R"([{"note_id":"b","sort_order":-3},{"note_id":"a","sort_order":7}])");
  // The reply names the scope and not the notebook, so the scope is judged before the path is
  // looked up.
  EXPECT_EQ(nb.call("notes_db_load_custom_order_ranks", R"({"notebookPath":"/nowhere","scope":"folio:f"})"),
            "err:unsupported_scope: ranks are only available for 'bl:' scopes");
}

}  // namespace
}  // namespace quillmar::folios
