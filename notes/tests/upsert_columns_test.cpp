// The note upserts read back on every column of the table: after the insert, after an
// update that changes every field the row carries, and after one that carries only the
// fields it must. A column the statement forgot to write, wrote from the wrong parameter,
// or overwrote when it should keep it, shows in one of the three.
#include <gtest/gtest.h>

#include <string>

#include "write_book.h"

namespace quillmar::notes {
namespace {

using testing::WriteBook;

// Every column of the notes table, each quoted (NULL, 1 and '1' all differ), joined by "|".
std::string every_column() {
  const std::string columns =
      "id title content tags theme is_pinned folio_id sort_order thumbnail_src created_at updated_at preview "
      "member_folio_ids line_spacing is_liked is_bookmarked label_ids facet_values noteinfo_backfilled "
      "thumbnail_resource_id thumbnail_mime encrypted_resources encrypted_resource_folders diary_pinned_at "
      "scheduled_at shard_num trashed_at thumbnail_explicit";
  std::string sql = "SELECT quote(";
  for (char c : columns) sql += c == ' ' ? std::string(") || '|' || quote(") : std::string(1, c);
  return sql + ") FROM notes WHERE id = 'a'";
}

const char* kFirst =
    R"("row":{"id":"a","title":"T1","content":"<p>one</p>","tags":"[\"t1\"]","theme":"th1","is_pinned":true,)"
    R"("folio_id":"f1","sort_order":1,"thumbnail_src":"s1","created_at":101,"updated_at":201,"preview":"p1",)"
    R"("member_folio_ids":"[\"m1\"]","line_spacing":"ls1","is_liked":true,"is_bookmarked":false,)"
    R"("label_ids":"[\"l1\"]","facet_values":"{\"v\":1}","noteinfo_backfilled":2,"thumbnail_resource_id":"r1",)"
    R"("thumbnail_mime":"image/png","diary_pinned_at":"d1","scheduled_at":"sc1","shard_num":3,)"
    R"("thumbnail_explicit":1})";
const char* kFirstStored =
    R"('a'|'T1'|'<p>one</p>'|'["t1"]'|'th1'|1|'f1'|1|'s1'|101|201|'p1'|'["m1"]'|'ls1'|1|0|'["l1"]'|'{"v":1}'|2|)"
    R"('r1'|'image/png'|NULL|NULL|'d1'|'sc1'|3|NULL|1)";

TEST(NoteUpsertColumns, InsertThenUpdatesReadBackOnEveryColumn) {
  WriteBook nb;
  // The list above names every column there is.
  EXPECT_EQ(nb.num("SELECT count(*) FROM pragma_table_info('notes')"), 28);
  EXPECT_EQ(nb.call("notes_db_upsert_note", kFirst), "null");
  EXPECT_EQ(nb.text(every_column()), kFirstStored);
  // Columns the row never carries: the upsert must leave them alone.
  nb.exec("UPDATE notes SET encrypted_resources = 'er', encrypted_resource_folders = 'ef', trashed_at = 77");

  struct Case {
    const char* name;
    const char* row;
    const char* stored;
  } cases[] = {
      // Every field changed: all follow the row but created_at and shard_num, which stay as
      // first written, and noteinfo_backfilled, which only rises.
      {"every field changed",
       R"("row":{"id":"a","title":"T2","content":"<p>two</p>","tags":"[\"t2\"]","theme":"th2","is_pinned":false,)"
       R"("folio_id":"f2","sort_order":2,"thumbnail_src":"s2","created_at":102,"updated_at":202,"preview":"p2",)"
       R"("member_folio_ids":"[\"m2\"]","line_spacing":"ls2","is_liked":false,"is_bookmarked":true,)"
       R"("label_ids":"[\"l2\"]","facet_values":"{\"v\":2}","noteinfo_backfilled":1,"thumbnail_resource_id":"r2",)"
       R"("thumbnail_mime":"image/jpeg","diary_pinned_at":"d2","scheduled_at":"sc2","shard_num":4,)"
       R"("thumbnail_explicit":0})",
       R"('a'|'T2'|'<p>two</p>'|'["t2"]'|'th2'|0|'f2'|2|'s2'|101|202|'p2'|'["m2"]'|'ls2'|0|1|'["l2"]'|)"
       R"('{"v":2}'|2|'r2'|'image/jpeg'|'er'|'ef'|'d2'|'sc2'|3|77|0)"},
      // Only the required fields: the folio and sort order are cleared, an empty content and
      // preview keep the stored ones, every other optional field keeps its value.
      {"required fields only",
       R"("row":{"id":"a","title":"T3","content":"","tags":"[]","theme":"th3","is_pinned":false,)"
       R"("created_at":103,"updated_at":203})",
       R"('a'|'T3'|'<p>two</p>'|'[]'|'th3'|0|NULL|NULL|'s2'|101|203|'p2'|'["m2"]'|'ls2'|0|1|'["l2"]'|)"
       R"('{"v":2}'|2|'r2'|'image/jpeg'|'er'|'ef'|'d2'|'sc2'|3|77|0)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();  // the empty content is reported there
    EXPECT_EQ(nb.call("notes_db_upsert_note", c.row), "null") << c.name;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nb.text(every_column()), c.stored) << c.name;
  }
}

TEST(NoteUpsertColumns, InsertIfAbsentWritesEveryColumnOnceOnly) {
  WriteBook nb;
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent", kFirst), "true");
  EXPECT_EQ(nb.text(every_column()), kFirstStored);
  EXPECT_EQ(nb.call("notes_db_upsert_note_if_absent",
                    R"("row":{"id":"a","title":"T2","content":"<p>two</p>","tags":"[]","theme":"th2",)"
                    R"("is_pinned":false,"created_at":102,"updated_at":202,"shard_num":4})"),
            "false");
  EXPECT_EQ(nb.text(every_column()), kFirstStored);
}

}  // namespace
}  // namespace quillmar::notes
