// Note rows: the NoteRow reader's two forms and bounds, and the writers' key orders.
#include "quillmar/records/note_rows.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// The closing bracket is left off so that tests can end the array here or append more elements.
// The eleventh value, 2, is `updated_at`, the last one a row needs.
constexpr const char* kEleven = R"(["n1","T","<p>x</p>","[]","default",false,null,null,null,1,2)";

TEST(NoteRowRecords, ReadsBothFormsWithinBounds) {
  const std::string eleven = std::string(kEleven) + "]";
  const std::string ten = R"(["n1","T","<p>x</p>","[]","default",false,null,null,null,1])";
  // Indexes 11 to 24 are appended to reach 25 elements: integers at 18 and 23, booleans at 14 and
  // 15, null elsewhere.
  std::string twenty_five = kEleven;
  for (int i = 11; i < 25; ++i) twenty_five += i == 18 || i == 23 ? ",0" : (i == 14 || i == 15 ? ",true" : ",null");
  // The longer array has to be made before the bracket is added to `twenty_five` on the next line;
  // afterwards the extra null would land outside the array.
  const std::string twenty_six = twenty_five + ",null]";
  twenty_five += "]";
  // An object passes with eight keys, but an array needs eleven elements, because three nullable
  // places come before the two times. Ten elements lack `updated_at` and fail, and 26 is one too
  // many. Types are not converted: `is_pinned` refuses 1 and `sort_order` refuses 2.0. `shard_num`
  // may be absent but not null.
  const ReadCase cases[] = {
      {R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":true,"created_at":1,"updated_at":2})",
       "ok"},
      {eleven.c_str(), "ok"},
      {twenty_five.c_str(), "ok"},
      {ten.c_str(), "invalid length 10, expected struct NoteRow with 25 elements"},
      {R"(["a","t","c","[]","d",true])", "invalid length 6, expected struct NoteRow with 25 elements"},
      {"[]", "invalid length 0, expected struct NoteRow with 25 elements"},
      {twenty_six.c_str(), "invalid length 26, expected fewer elements in array"},
      {R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":1,"created_at":1,"updated_at":2})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":true,"created_at":1,"updated_at":2,"shard_num":null})",
       "invalid type: null, expected i64"},
      {R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":true,"created_at":1,"updated_at":2,"sort_order":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":true,"created_at":9223372036854775808,"updated_at":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","title":"t","content":"c","theme":"d","is_pinned":true,"created_at":1,"updated_at":2})",
       "missing field `tags`"},
      {R"({"title":"t"})", "missing field `id`"},
      {R"("row")", "invalid type: string \"row\", expected struct NoteRow"},
  };
  testing::expect_reads<NoteRow>(std::begin(cases), std::end(cases));
}

TEST(NoteRowRecords, AbsentTailTakesDefaultsAndDroppedColumnsAreSkipped) {
  // The object leaves out most of the row. The read still succeeds with `trashed_at` and
  // `encrypted_resources` in the input, and a null `is_liked` ends up the same as an absent one.
  auto r = json::read_value<NoteRow>(*json::parse(
      R"({"id":"a","title":"t","content":"c","tags":"[]","theme":"d","is_pinned":true,"created_at":1,"updated_at":2,)"
      R"("is_liked":null,"sort_order":-5,"trashed_at":9,"encrypted_resources":"x"})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // An absent `shard_num` becomes 1, not 0, while `noteinfo_backfilled` starts at 0.
  EXPECT_EQ(r->shard_num, 1);
  EXPECT_EQ(r->noteinfo_backfilled, 0);
  EXPECT_EQ(r->sort_order, -5);
  EXPECT_FALSE(r->is_liked.has_value());
  EXPECT_FALSE(r->preview.has_value());

  // The shortest array takes the same default for `shard_num` as the object form does.
  auto a = json::read_value<NoteRow>(*json::parse(std::string(kEleven) + "]"));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->folio_id.has_value());
  EXPECT_EQ(a->updated_at, 2);
  EXPECT_EQ(a->shard_num, 1);
}

TEST(NoteRowRecords, WritersMatchGolden) {
  // Despite its name this row has its basic fields set; what it leaves unset are the optional
  // ones. `preview` is set to an empty string, which is not the same as having no preview.
  NoteMeta empty;
  empty.id = "n1";
  empty.title = "Title";
  empty.tags = "[\"a\"]";
  empty.theme = "default";
  empty.created_at = 1700000000000;
  empty.updated_at = 1700000000001;
  empty.preview = "";
  // The copy then sets the remaining fields, so the golden file shows them both unset and set.
  // `is_bookmarked` is set to false on purpose, to tell a stored false from no value.
  NoteMeta full = empty;
  full.is_pinned = true;
  full.folio_id = "f1";
  full.sort_order = -3;
  full.thumbnail_src = "thumb";
  full.member_folio_ids = "[\"f1\"]";
  full.line_spacing = "1.5";
  full.is_liked = true;
  full.is_bookmarked = false;
  full.label_ids = "[]";
  full.facet_values = "{\"k\":1}";
  full.noteinfo_backfilled = 1;
  full.thumbnail_resource_id = "r1";
  full.thumbnail_mime = "image/jpeg";
  full.encrypted_resources = "[]";
  full.encrypted_resource_folders = "[]";
  full.diary_pinned_at = "2024-01-01";
  full.scheduled_at = "2024-02-01";
  full.shard_num = 3;
  full.trashed_at = 1700000000002;
  full.thumbnail_explicit = 1;
  EXPECT_EQ(json::to_text(std::vector<NoteMeta>{empty, full}), golden("note_meta.json"));

  // In this row `is_pinned` is an integer, not a boolean as in `NoteMeta`, and the quotes in
  // `content` check the escaping.
  ConflictNoteRow row;
  row.id = "n1";
  row.title = "T";
  row.updated_at = 2;
  row.created_at = 1;
  row.content = "<p>\"q\"</p>";
  row.is_pinned = 1;
  ConflictScanResult scan{{row}, {"extra_col"}};
  EXPECT_EQ(json::to_text(scan), golden("conflict_scan_result.json"));

  EXPECT_EQ(json::to_text(std::vector<NoteContentShardRow>{{"a", "c", 2}}),
            R"([{"id":"a","content":"c","shard_num":2}])");
  // An empty `member_folio_ids` is written as null, so the key is there whether or not it has a
  // value.
  EXPECT_EQ(json::to_text(NoteFolioMembershipRow{"a", std::nullopt, 1}),
            R"({"id":"a","member_folio_ids":null,"shard_num":1})");
  EXPECT_EQ(json::to_text(NoteContentRev{"c", 5, true}), R"({"content":"c","updated_at":5,"trashed":true})");
  EXPECT_EQ(json::to_text(std::vector<NotePreviewRow>{}), "[]");
  EXPECT_EQ(json::to_text(NoteContentRow{"a", "c"}), R"({"id":"a","content":"c"})");
}

TEST(NoteRowRecords, UnknownColumnsKeepCopyOrder) {
  // Known names such as `id` and `preview` are dropped and the rest keep the order given,
  // unsorted: "zz" stays before "aa". The comparison minds case, so `Title` counts as unknown.
  EXPECT_EQ(unknown_note_columns({"zz", "id", "Title", "preview", "aa"}),
            (std::vector<std::string>{"zz", "Title", "aa"}));
}

}  // namespace
}  // namespace quillmar::records
