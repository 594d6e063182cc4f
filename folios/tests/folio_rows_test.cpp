// Folio loading, upserts and value updates through the dispatcher.
#include <gtest/gtest.h>

#include "folio_fixture.h"

namespace quillmar::folios {
namespace {

using testing::Notebook;

// Checks how folio rows are loaded, upserted and updated, sending each command through the
// dispatcher and then reading the columns back with SQL, so that the reply and the stored state
// are tested apart. Rows are seeded by direct inserts where a test needs an earlier state to keep
// or overwrite. The JSON row here feeds the upsert cases; it leaves out the four encrypted fields,
// which the commands accept as optional.
const char* kRow =
    R"({"id":"f","notebook_id":"nb","name":"N","parent_id":"p","emoji":null,"color":"red","pinned_note_ids":"[]",)"
    R"("sort_order":3,"created_at":"c2","updated_at":"u2","view_mode":"grid","sort_mode":"title","trashed_at":7})";

TEST(FolioRows, LoadWritesEveryKeyInColumnOrder) {
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_load_folios", nb.args()), "[]");
  // The later folio goes in first and carries a trash time: loading must sort by sort_order and
  // still list trashed folios.
  nb.folio("b", "", 2, "55");
  nb.folio("a", "b", 1);
  EXPECT_EQ(nb.call("notes_db_load_folios", nb.args()),
            R"([{"id":"a","notebook_id":"nb","name":"na","parent_id":"b","emoji":null,"color":null,)"
            R"("pinned_note_ids":null,"encrypted_name_nonce":null,"encrypted_name_ciphertext":null,)"
            R"("encrypted_emoji_nonce":null,"encrypted_emoji_ciphertext":null,"sort_order":1,"created_at":"c",)"
            R"("updated_at":"u","view_mode":null,"sort_mode":null,"trashed_at":null},)"
            R"({"id":"b","notebook_id":"nb","name":"nb","parent_id":null,"emoji":null,"color":null,)"
            R"("pinned_note_ids":null,"encrypted_name_nonce":null,"encrypted_name_ciphertext":null,)"
            R"("encrypted_emoji_nonce":null,"encrypted_emoji_ciphertext":null,"sort_order":2,"created_at":"c",)"
            R"("updated_at":"u","view_mode":null,"sort_mode":null,"trashed_at":55}])");
}

TEST(FolioRows, UpsertsKeepOrReplaceTrashAndViewState) {
  const char* kCols = "SELECT name, sort_order, created_at, view_mode, sort_mode, trashed_at FROM folios";
  struct Case {
    const char* cmd;
    const char* stored_trash;  // NULL: no row before the call
    const char* expected;
  } cases[] = {
      // A new row is inserted live by the plain upsert, with the row's view settings.
      {"notes_db_upsert_folio", nullptr, "N|3|c2|grid|title|~"},
      // An existing row keeps view settings and trash state; created_at and sort_order follow the row.
      {"notes_db_upsert_folio", "9", "N|3|c2|list|date|9"},
      {"notes_db_upsert_folio_preserving_trash_state", nullptr, "N|3|c2|grid|title|7"},
      {"notes_db_upsert_folio_preserving_trash_state", "NULL", "N|3|c2|grid|title|7"},
  };
  for (const auto& c : cases) {
    Notebook nb;
    // The stored trash time is pasted into the SQL as text, so "NULL" means an existing live
    // folio, while a null pointer means no folio at all.
    if (c.stored_trash) {
      nb.exec(std::string("INSERT INTO folios(id, name, sort_order, created_at, view_mode, sort_mode, trashed_at) "
                          "VALUES('f', 'old', 1, 'c1', 'list', 'date', ") +
              c.stored_trash + ")");
    }
    // The row carries trashed_at 7. The plain upsert ignores it, giving ~ for a new folio and 9
    // for the stored one, while the other command writes the 7.
    EXPECT_EQ(nb.call(c.cmd, nb.args(std::string("\"row\":") + kRow)), "null");
    EXPECT_EQ(nb.query(kCols), c.expected) << c.cmd << " " << (c.stored_trash ? c.stored_trash : "new");
  }
  Notebook nb;
  nb.folio("f", "", 0, "4");
  // Without trashed_at the restoring upsert brings the folio back and clears the modes.
  EXPECT_EQ(nb.call("notes_db_upsert_folio_preserving_trash_state",
                    nb.args(R"("row":["f","nb","N",null,null,null,null,null,null,null,null,0,"c","u"])")),
            "null");
  // The array ended at updated_at, its fourteenth value; the three fields after it, view_mode,
  // sort_mode and trashed_at, count as null when missing.
  EXPECT_EQ(nb.query(kCols), "N|0|c|~|~|~");
  EXPECT_EQ(nb.call("notes_db_upsert_folio", nb.args(R"("row":{"id":"f"})")),
            "err:invalid args `row` for command `notes_db_upsert_folio`: missing field `notebook_id`");
}

TEST(FolioRows, UpdateValuesOverwritesElevenColumns) {
  Notebook nb;
  // Every column starts with a value, so one that the update clears shows up as ~ and one that it
  // leaves alone keeps its text.
  nb.exec("INSERT INTO folios VALUES('f','nb','old','p','e','c','[1]','a','b','c','d',4,'cr','up','grid','title',9)");
  // Optional arguments left out are written as NULL rather than skipped: parent, emoji, color, the
  // encrypted fields and the trash time all go. The update time is stored as given, without being
  // parsed as a date.
  EXPECT_EQ(nb.call("notes_db_update_folio_values",
                    nb.args(R"("folioId":"f","name":"N","sortOrder":-2,"updatedAt":"not a time")")),
            "1");
  EXPECT_EQ(nb.query("SELECT * FROM folios"), "f|nb|N|~|~|~|[1]|~|~|~|~|-2|cr|not a time|grid|title|~");
  // The reply counts updated rows, so an unknown id gives 0 and not an error.
  EXPECT_EQ(
      nb.call("notes_db_update_folio_values", nb.args(R"("folioId":"zz","name":"N","sortOrder":1,"updatedAt":"u")")),
      "0");
  // The sort order must be written as a JSON integer; even 1.0, whole in value, is refused.
  for (const char* bad : {"1.5", "1.0", "\"1\""}) {
    EXPECT_EQ(nb.call("notes_db_update_folio_values",
                      nb.args(std::string(R"("folioId":"f","name":"X","updatedAt":"u","sortOrder":)") + bad))
                  .rfind("err:invalid args `sortOrder`", 0),
              0u)
        << bad;
  }
  EXPECT_EQ(nb.query("SELECT name FROM folios"), "N");
}

TEST(FolioRows, ValueColumnsTakeOnlyTheNineColumns) {
  Notebook nb;
  nb.exec("INSERT INTO folios(id, name, color, sort_order, updated_at) VALUES('f', 'n', 'red', 4, 'u')");
  const char* kCols = "SELECT name, color, emoji, sort_order, updated_at FROM folios";
  // The cases share one folio, so each "after" is the next one's start. An update without a value
  // writes NULL, and the last of two updates to one column wins. In the third case valueText is
  // not a known key, so name becomes NULL, the constraint fails and the emoji set before it is
  // undone. Column names must match exactly, in case and spacing. The update time stays u
  // throughout, as this command does not stamp it.
  struct Case {
    const char* updates;
    const char* reply;
    const char* after;
  } cases[] = {
      {R"([{"column":"color"}])", "1", "n|~|~|4|u"},
      {R"([{"column":"color","value_text":"x"},{"column":"color","value_text":"y"}])", "1", "n|y|~|4|u"},
      {R"([["emoji",null,5,true],{"column":"name","valueText":"ignored"}])",
       "err:NOT NULL constraint failed: folios.name", "n|y|~|4|u"},
      {R"([{"column":"sort_order","value_int":8,"is_int":true},{"column":"name","value_int":3,"is_int":true}])", "1",
       "3|y|~|8|u"},
      {R"([{"column":"color","value_text":"z"},{"column":"updated_at","value_text":"x"}])",
       "err:無効なフォリオ列名: updated_at", "3|y|~|8|u"},
      {R"([{"column":"Name"}])", "err:無効なフォリオ列名: Name", "3|y|~|8|u"},
      {R"([{"column":"name "}])", "err:無効なフォリオ列名: name ", "3|y|~|8|u"},
      // A text in the integer column would make every later load fail: refused before any write.
      {R"([{"column":"color","value_text":"q"},{"column":"sort_order","value_text":"abc"}])",
       "err:無効なフォリオ列値: sort_order", "3|y|~|8|u"},
      {R"([{"column":"sort_order","value_text":"12"}])", "err:無効なフォリオ列値: sort_order", "3|y|~|8|u"},
      {R"([])", "0", "3|y|~|8|u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        nb.call("notes_db_update_folio_value_columns", nb.args(std::string(R"("folioId":"f","updates":)") + c.updates)),
        c.reply)
        << c.updates;
    EXPECT_EQ(nb.query(kCols), c.after) << c.updates;
  }
  // Loading must still work after all the cases, which it would not if a text had reached the
  // integer column.
  EXPECT_NE(nb.call("notes_db_load_folios", nb.args()).rfind("[{", 0), std::string::npos);
  // An empty update list answers 0 without needing an open notebook.
  EXPECT_EQ(nb.call("notes_db_update_folio_value_columns", R"({"notebookPath":"/nowhere","folioId":"f","updates":[]})"),
            "0");
  EXPECT_EQ(nb.call("notes_db_update_folio_value_columns", nb.args(R"("folioId":"f","updates":[{"value_text":"x"}])")),
            "err:invalid args `updates` for command `notes_db_update_folio_value_columns`: missing field `column`");
}

// Commands that have real work need an open notebook, for reads and writes alike; the empty-list
// calls tested elsewhere answer before that check matters.
TEST(FolioRows, FrameRefusesUnopenedNotebooks) {
  Notebook nb;
  for (const char* cmd : {"notes_db_load_folios", "notes_db_load_facet_definitions"}) {
    EXPECT_EQ(nb.call(cmd, R"({"notebookPath":"/no/such/notebook"})"), "err:DB not open") << cmd;
  }
  EXPECT_EQ(nb.call("notes_db_set_folio_trashed_at", R"({"notebookPath":"/no/such/notebook","id":"f"})"),
            "err:DB not open");
}

}  // namespace
}  // namespace quillmar::folios
