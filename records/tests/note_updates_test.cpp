// Note update and save records: update readers' array bounds, the note-file reader and
// the omission rules of the save outcomes.
#include "quillmar/records/note_updates.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// An array needs at least seven elements and may hold nine: the last two can be left out. The
// reason for a short array gives the length found but names the full nine, not the minimum. In
// object form only `id` has to be there.
TEST(NoteUpdateRecords, NoteinfoMetaUpdateBounds) {
  const ReadCase cases[] = {
      {R"({"id":"n","is_liked":null})", "ok"},
      {R"(["n",null,null,true,null,null,null])", "ok"},
      {R"(["n",null,null,true,null,null,null,"d","s"])", "ok"},
      {R"(["n",null,null,true,null,null])", "invalid length 6, expected struct NoteinfoMetaUpdate with 9 elements"},
      {R"(["n",null,null,true,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"is_liked":true})", "missing field `id`"},
      {R"({"id":"n","is_bookmarked":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  testing::expect_reads<NoteinfoMetaUpdate>(std::begin(cases), std::end(cases));
  // The first element reads with `id` alone, so the reason comes from the 7. It is the element
  // reader's own reason, passed on without an index.
  EXPECT_EQ(testing::read_outcome<std::vector<NoteinfoMetaUpdate>>(R"([{"id":"a"},7])"),
            "invalid type: integer `7`, expected struct NoteinfoMetaUpdate");
}

// MetaFieldApply needs its first two elements and takes up to four. NoteBaseExpect has two and
// needs neither, so `{}` and `[]` both read, but null in place of the whole record is still
// refused.
TEST(NoteUpdateRecords, MetaFieldApplyAndBaseExpectBounds) {
  const ReadCase fields[] = {
      {R"(["n","title"])", "ok"},
      {R"(["n","is_liked","x",true])", "ok"},
      {R"(["n"])", "invalid length 1, expected struct MetaFieldApply with 4 elements"},
      {R"(["n","f",null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"({})", "missing field `note_id`"},
      {R"({"note_id":"n"})", "missing field `field`"},
  };
  testing::expect_reads<MetaFieldApply>(std::begin(fields), std::end(fields));
  // 9223372036854775808 is 2^63, one above the largest i64. It is still an integer, so the reason
  // is an invalid value, while 1.5 is an invalid type.
  const ReadCase expects[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"({"other":1})", "ok"},
      {R"([1,"abc"])", "ok"},
      {R"([1,"abc",2])", "invalid length 3, expected fewer elements in array"},
      {R"({"updated_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"updated_at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(null)", "invalid type: null, expected struct NoteBaseExpect"},
  };
  testing::expect_reads<NoteBaseExpect>(std::begin(expects), std::end(expects));
}

// Reasons from text end with a position. A missing field is reported at the closing brace, a wrong
// kind at the last character of the value (`"no"` ends at column 51) and a repeated key at its
// closing quote. A ninth array element counts as trailing characters, reported where it starts.
TEST(NoteUpdateRecords, EncryptedNoteDataFromText) {
  // A short array's length counts up to the first element that can't be left out.
  // `["n","t","c",[],null]` holds five, but the sixth may be absent and the seventh may not, so
  // the reason says 6.
  const ReadCase cases[] = {
      {R"({"id":"n","title":"t","content":"c","extra":{"a":[1,{"b":2}]},"createdAt":"2024-01-01T00:00:00Z","updatedAt":"x"})",
       "ok"},
      {R"( ["n","t","c",["a"],true,"dark","2024","2024"]  )", "ok"},
      {R"({"id":"n","title":"t","content":"c","updatedAt":"x"})", "missing field `createdAt` at line 1 column 52"},
      {R"({"id":"n","title":"t","content":"c","isPinned":"no","createdAt":"a","updatedAt":"b"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 51"},
      {R"({"id":"n","title":"t","content":"c","tags":["a",1],"createdAt":"a","updatedAt":"b"})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"id":"n","title":"t","content":"c","createdAt":"a","updatedAt":"b"} x)",
       "trailing characters at line 1 column 70"},
      {R"({"id":"n","id":"m","title":"t","content":"c","createdAt":"a","updatedAt":"b"})",
       "duplicate field `id` at line 1 column 14"},
      {R"(["n","t"])", "invalid length 2, expected struct EncryptedNoteData with 8 elements at line 1 column 9"},
      {R"(["n","t","c",[],null])",
       "invalid length 6, expected struct EncryptedNoteData with 8 elements at line 1 column 21"},
      {R"(["n","t","c",[],null,null,"a"])",
       "invalid length 7, expected struct EncryptedNoteData with 8 elements at line 1 column 30"},
      {R"(["n","t","c",[],null,null,"a","b","x"])", "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::read_text_outcome<EncryptedNoteData>(c.input), c.expected) << c.input;
}

TEST(NoteUpdateRecords, OutcomeWritersMatchGolden) {
  // The two results fill opposite members, so each of the five optionals is written once set and
  // once empty.
  SaveIfBaseResult inserted{"inserted", 10, "ab", false, std::nullopt, std::nullopt, std::nullopt};
  SaveIfBaseResult conflict{"conflict", std::nullopt, std::nullopt, false, 9, "<p>\u00e9</p>", "[\"t\"]"};
  // The order here is the order of lines in the golden file. No line break follows the last
  // record, because `golden` strips those at the end of the file.
  std::string out = json::to_text(inserted) + "\n" + json::to_text(conflict) + "\n" +
                    json::to_text(ContentAndCacheUpdateResult{"cache-failed", 5, true, false}) + "\n" +
                    json::to_text(BulkInsertEncryptedResult{1, {{"/v/n.enc", "decrypt", "decrypt error: bad"}}}) +
                    "\n" + json::to_text(std::optional<DecryptedBytes>(DecryptedBytes{"AAE=", "image/png"})) + "\n" +
                    json::to_text(std::optional<DecryptedBytes>());
  EXPECT_EQ(out, golden("note_updates.txt"));
  // An empty error list is written as `[]`, not left out.
  EXPECT_EQ(json::to_text(BulkInsertEncryptedResult{3, {}}), R"({"inserted":3,"errors":[]})");
}

}  // namespace
}  // namespace quillmar::records
