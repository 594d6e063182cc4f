// Whitelisted field updates and the noteinfo batches, through the real dispatcher on a
// keyed notes.db.
#include <gtest/gtest.h>

#include <string>

#include "write_book.h"

namespace quillmar::notes {
namespace {

using testing::WriteBook;

// The two notes differ on purpose: "a" has values that a wrong write would clear, "b" has NULLs
// and level 0. Content is left to the column default, read back later as "{}".
void seed(WriteBook& nb) {
  nb.exec(
      "INSERT INTO notes(id, title, tags, created_at, updated_at, is_liked, noteinfo_backfilled, line_spacing) "
      "VALUES('a','A','[]',1,100,1,3,'wide'),('b','B','[]',1,200,NULL,0,NULL)");
}

// `value` is raw argument text and may hold several members, or none when empty. The field name
// goes through the JSON writer so that odd names arrive intact, while `id` is pasted in as it is.
std::string field_call(WriteBook& nb, const std::string& field, const std::string& value, const std::string& id = "a") {
  return nb.call("notes_db_update_noteinfo_field",
                 "\"noteId\":\"" + id + "\",\"field\":" + json::dump(Json(field)) + (value.empty() ? "" : "," + value));
}

TEST(NoteFieldWrites, SingleFieldTable) {
  struct Case {
    const char* field;
    const char* value;  // extra argument text
    const char* reply;
    const char* column;  // the column read back ("" when the field is refused)
    const char* stored;
  };
  // The field decides which argument counts: is_liked reads valueBool and label_ids reads
  // valueText, and the other one is ignored. An absent or null value writes NULL, which title
  // refuses through its NOT NULL constraint. An empty text is stored as empty, not as NULL.
  const Case cases[] = {
      {"is_liked", "\"valueBool\":true,\"valueText\":\"ignored\"", "1", "is_liked", "1"},
      {"is_liked", "\"valueBool\":false", "1", "is_liked", "0"},
      {"is_bookmarked", "\"valueBool\":null", "1", "is_bookmarked", "-"},
      {"is_liked", "", "1", "is_liked", "-"},
      {"folio_id", "", "1", "folio_id", "-"},
      {"folio_id", "\"valueText\":\"\"", "1", "folio_id", ""},
      {"label_ids", "\"valueText\":\"[\\\"x\\\"]\",\"valueBool\":true", "1", "label_ids", "[\"x\"]"},
      {"title", "\"valueText\":\"New\"", "1", "title", "New"},
      {"title", "\"valueText\":null", "err:NOT NULL constraint failed: notes.title", "title", "A"},
      // Names outside the whitelist, with the received text quoted back unchanged.
      {"content", "\"valueText\":\"x\"", "err:無効なフィールド名: content", "", ""},
      {"theme", "", "err:無効なフィールド名: theme", "", ""},
      {"is_pinned", "", "err:無効なフィールド名: is_pinned", "", ""},
      {"Title", "", "err:無効なフィールド名: Title", "", ""},
      {"title ", "", "err:無効なフィールド名: title ", "", ""},
      {"", "", "err:無効なフィールド名: ", "", ""},
      {"title = 'x', content", "", "err:無効なフィールド名: title = 'x', content", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh notebook for each case, so the expected old values do not depend on the order of the
    // table.
    WriteBook nb;
    seed(nb);
    EXPECT_EQ(field_call(nb, c.field, c.value), c.reply) << c.field << " " << c.value;
    // Refused fields have no column to read back, and an empty name would break the query.
    if (*c.column) {
      // NULL reads as "-", which keeps it apart from a stored empty string.
      EXPECT_EQ(nb.text(std::string("SELECT COALESCE(CAST(") + c.column + " AS TEXT),'-') FROM notes WHERE id='a'"),
                c.stored)
          << c.field << " " << c.value;
    }
    // Only the named column changes: never the content or the modification time.
    EXPECT_EQ(nb.text("SELECT content||updated_at FROM notes WHERE id='a'"), "{}100") << c.field;
  }
}

TEST(NoteFieldWrites, SingleFieldEdges) {
  WriteBook nb;
  seed(nb);
  // The reply is the number of rows changed. An unknown id gives 0 and must not create a note, as
  // the count of 2 confirms.
  EXPECT_EQ(field_call(nb, "title", "\"valueText\":\"x\"", "nobody"), "0");
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 2);
  // Every argument is decoded before the field is looked up.
  EXPECT_EQ(field_call(nb, "content", "\"valueBool\":\"yes\"").find("err:invalid args `valueBool`"), 0u);
  // A refused field never reaches the database: not even a closed or leased notebook answers.
  nb.lease(db::LeaseKind::kPreserve);
  EXPECT_EQ(field_call(nb, "theme", ""), "err:無効なフィールド名: theme");
  // Unlike the refused name before it, a permitted field gets as far as the lease.
  EXPECT_EQ(field_call(nb, "title", "\"valueText\":\"x\""), "err:notes_db_preserving");
  // An empty batch succeeds even under the lease, since there is nothing to write.
  EXPECT_EQ(nb.call("notes_db_apply_meta_fields", "\"updates\":[]"), "null");
  nb.lease(std::nullopt);
  EXPECT_EQ(nb.text("SELECT title||updated_at FROM notes WHERE id='a'"), "A100");
}

TEST(NoteFieldWrites, BatchLandsWholeOrNotAtAll) {
  struct Case {
    const char* what;
    const char* updates;
    const char* reply;
    const char* after;  // a|b: title,tags,is_liked,folio_id of each note
  };
  // In the first case "a" gets "one" and then "two", so "two" stays. "b" turns is_liked from NULL
  // to 0 and gains folio "f". The unknown note "ghost" and the unknown member `extra` are passed
  // over without an error. The last case pairs a refused field with an entry that lacks its own,
  // and the decoding error wins.
  const Case cases[] = {
      {"applied in order, the later value stays",
       R"([{"note_id":"a","field":"title","value_text":"one"},{"note_id":"b","field":"is_liked","value_bool":false},
           {"note_id":"a","field":"title","value_text":"two"},{"note_id":"ghost","field":"tags","value_text":"[1]"},
           {"note_id":"b","field":"folio_id","value_text":"f","extra":1}])",
       "null", "two,[],1,-|B,[],0,f"},
      {"a refused third field writes nothing",
       R"([{"note_id":"a","field":"title","value_text":"x"},{"note_id":"b","field":"tags","value_text":"[2]"},
           {"note_id":"a","field":"trashed_at","value_text":"1"}])",
       "err:無効なフィールド名: trashed_at", "A,[],1,-|B,[],-,-"},
      {"a failing second entry rolls back the first",
       R"([{"note_id":"a","field":"title","value_text":"x"},{"note_id":"b","field":"tags","value_text":null},
           {"note_id":"b","field":"title","value_text":"y"}])",
       "err:NOT NULL constraint failed: notes.tags", "A,[],1,-|B,[],-,-"},
      {"a malformed later entry fails the decoding of the whole list",
       R"([{"note_id":"a","field":"content"},{"note_id":"b"}])", "err:invalid args `updates`", "A,[],1,-|B,[],-,-"},
  };
  for (const auto& c : cases) {
    WriteBook nb;
    seed(nb);
    std::string reply = nb.call("notes_db_apply_meta_fields", std::string("\"updates\":") + c.updates);
    // Only the start is compared, because a decoding error goes on with details after the argument
    // name.
    EXPECT_EQ(reply.substr(0, std::string(c.reply).size()), c.reply) << c.what << ": " << reply;
    // group_concat skips NULL rows, so without the COALESCE calls a note with a NULL column would
    // vanish from the string. The ordered subquery keeps "a" before "b".
    EXPECT_EQ(nb.text("SELECT group_concat(title||','||tags||','||COALESCE(is_liked,'-')||','||COALESCE(folio_id,'-')"
                      "||'', '|') FROM (SELECT * FROM notes ORDER BY id)"),
              c.after)
        << c.what;
    // Field updates leave the modification times at their seeded values, in successful and failed
    // batches alike.
    EXPECT_EQ(nb.text("SELECT group_concat(updated_at, ',') FROM (SELECT * FROM notes ORDER BY id)"), "100,200")
        << c.what;
  }
}

TEST(NoteFieldWrites, NoteinfoMetaMergesWithoutClearing) {
  WriteBook nb;
  seed(nb);
  // Reads every column the batch may write, plus the title, which it must leave alone. "-" stands
  // for NULL and nothing between commas for an empty string.
  auto meta = [&] {
    return nb.text(
        "SELECT group_concat(COALESCE(member_folio_ids,'-')||','||COALESCE(line_spacing,'-')||','||"
        "COALESCE(is_liked,'-')||','||COALESCE(is_bookmarked,'-')||','||COALESCE(label_ids,'-')||','||"
        "COALESCE(facet_values,'-')||','||COALESCE(diary_pinned_at,'-')||','||COALESCE(scheduled_at,'-')||"
        "','||title, '|') FROM (SELECT * FROM notes ORDER BY id)");
  };
  EXPECT_EQ(nb.call("notes_db_apply_noteinfo_meta", "\"updates\":[]"), "null");
  // Null and absent members keep what is stored: "a" stays "wide" but its like turns from 1 to 0,
  // because false is a value. A record may also be an array read by position: the last one sets
  // line_spacing and label_ids of "b", and its nulls keep the folio list and bookmark written just
  // before. The empty facet_values is stored as empty.
  EXPECT_EQ(nb.call("notes_db_apply_noteinfo_meta",
                    R"("updates":[{"id":"a","is_liked":false,"line_spacing":null,"title":"not written"},
                                  {"id":"b"},{"id":"ghost","label_ids":"[9]"},
                                  {"id":"b","member_folio_ids":"[\"f\"]","facet_values":"","is_bookmarked":true},
                                  ["b",null,"tight",null,null,"[1]",null]])"),
            "null");
  EXPECT_EQ(meta(), "-,wide,0,-,-,-,-,-,A|[\"f\"],tight,-,1,[1],,-,-,B");
  // A record without an id refuses the whole call before any row changes.
  EXPECT_EQ(nb.call("notes_db_apply_noteinfo_meta", R"("updates":[{"id":"a","line_spacing":"x"},{"label_ids":"[]"}])")
                .find("err:invalid args `updates`"),
            0u);
  // A failing record undoes the ones before it.
  nb.exec("CREATE TRIGGER refuse BEFORE UPDATE ON notes WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'b locked'); END");
  // The record for "b" carries only an id, yet it fires the trigger: an UPDATE runs even when
  // there is nothing to set. The new line_spacing of "a" has to be rolled back with it.
  EXPECT_EQ(nb.call("notes_db_apply_noteinfo_meta", R"("updates":[{"id":"a","line_spacing":"x"},{"id":"b"}])"),
            "err:b locked");
  // The same string as after the successful batch, so neither failed call left a trace.
  EXPECT_EQ(meta(), "-,wide,0,-,-,-,-,-,A|[\"f\"],tight,-,1,[1],,-,-,B");
  EXPECT_EQ(nb.text("SELECT group_concat(updated_at, ',') FROM (SELECT * FROM notes ORDER BY id)"), "100,200");
}

// The stored level becomes the larger of the old and the given one, for each note separately.
TEST(NoteFieldWrites, BackfillLevelOnlyRises) {
  struct Case {
    const char* value;
    const char* reply;
    const char* levels;  // a,b afterwards (stored 3 and 0)
  };
  // From levels 3 and 0, value 1 gives 3 and 1, while -1 changes neither. The value must be a JSON
  // integer that fits 64 signed bits: 2.0 is refused despite being whole, and 9223372036854775808
  // is one above the maximum.
  const Case cases[] = {
      {"4", "null", "4,4"},
      {"1", "null", "3,1"},
      {"0", "null", "3,0"},
      {"-1", "null", "3,0"},
      {"2.0", "err:invalid args `value`", "3,0"},
      {"\"2\"", "err:invalid args `value`", "3,0"},
      {"null", "err:invalid args `value`", "3,0"},
      {"9223372036854775808", "err:invalid args `value`", "3,0"},
  };
  for (const auto& c : cases) {
    WriteBook nb;
    seed(nb);
    // "x" names no note. It is in every case to show that an unknown id neither fails the call nor
    // stops the others.
    std::string reply = nb.call("notes_db_bulk_update_noteinfo_backfilled",
                                std::string("\"noteIds\":[\"a\",\"b\",\"x\"],\"value\":") + c.value);
    EXPECT_EQ(reply.substr(0, std::string(c.reply).size()), c.reply) << c.value << ": " << reply;
    EXPECT_EQ(nb.text("SELECT group_concat(noteinfo_backfilled, ',') FROM (SELECT * FROM notes ORDER BY id)"), c.levels)
        << c.value;
  }
  WriteBook nb;
  seed(nb);
  EXPECT_EQ(nb.call("notes_db_bulk_update_noteinfo_backfilled", "\"noteIds\":[],\"value\":4"), "null");
  // One id of the wrong type refuses the whole list, including the valid "a" before it.
  EXPECT_EQ(nb.call("notes_db_bulk_update_noteinfo_backfilled", "\"noteIds\":[\"a\",1],\"value\":4")
                .find("err:invalid args `noteIds`"),
            0u);
  // A recovery lease answers with its own error text, different from that of the preserve lease
  // used earlier.
  nb.lease(db::LeaseKind::kRecovery);
  EXPECT_EQ(nb.call("notes_db_bulk_update_noteinfo_backfilled", "\"noteIds\":[\"a\"],\"value\":4"),
            "err:notes_db_recovering");
  nb.lease(std::nullopt);
  // Still the seeded 3: none of the three calls above, each asking for level 4, reached this note.
  EXPECT_EQ(nb.num("SELECT noteinfo_backfilled FROM notes WHERE id='a'"), 3);
}

}  // namespace
}  // namespace quillmar::notes
