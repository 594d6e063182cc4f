// Operation-log, index-file, preference and lifecycle records.
#include "quillmar/records/index_records.h"
#include "quillmar/records/lifecycle_records.h"
#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// The first three fields are required and `debug` may be missing or null. Empty strings count as
// present. An unknown key in an object is skipped, but a fifth array element is refused, as it has
// no name to be skipped by.
TEST(IndexRecords, OpLogEntryForms) {
  const ReadCase cases[] = {
      {R"({"ts":"t","op":"o","detail":"d","debug":null,"extra":1})", "ok"},
      {R"(["a","b","c"])", "ok"},
      {R"(["a","b","c","d"])", "ok"},
      {R"(["","",""])", "ok"},
      {R"(["a","b"])", "invalid length 2, expected struct OpLogEntry with 4 elements"},
      {R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
      {R"({"ts":1,"op":"o","detail":"d"})", "invalid type: integer `1`, expected a string"},
      {R"({"ts":"t","op":"o"})", "missing field `detail`"},
      {R"(7)", "invalid type: integer `7`, expected struct OpLogEntry"},
  };
  testing::expect_reads<OpLogEntry>(std::begin(cases), std::end(cases));
  // These go through the text reader, whose messages end with a position. In `{"recordEnabled":1}`
  // column 18 is the digit itself, and in `{}` column 2 is the closing brace. A surplus array
  // element is also worded differently here: `[true,false]` gives "trailing characters" at column
  // 7, where the second value starts, instead of an invalid length.
  const ReadCase settings[] = {
      {"[true]", "ok"},
      {"{\n  \"recordEnabled\": false\n}\n", "ok"},
      {"{}", "missing field `recordEnabled` at line 1 column 2"},
      {R"({"recordEnabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {"[true,false]", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : settings) EXPECT_EQ(testing::read_text_outcome<OpLogSettings>(c.input), c.expected) << c.input;
}

TEST(IndexRecords, OpLogWritersReplyAndFileForms) {
  // The entry is read from a value with a null `debug` and an unknown `extra`; the text expected
  // below has neither, so reading and writing back does not restore them.
  auto e = op_log_entry_from_value(*json::parse(R"({"ts":"t","op":"o","detail":"d","debug":null,"extra":1})"));
  ASSERT_TRUE(e.ok());
  const std::vector<OpLogEntry> entries{*e, {"t2", "o2", "d2", "dbg"}};
  EXPECT_EQ(json::to_text(entries),
            R"([{"ts":"t","op":"o","detail":"d"},{"ts":"t2","op":"o2","detail":"d2","debug":"dbg"}])");
  // The file form is built as a value and printed with an indent of 2, unlike the compact reply
  // above, so it has a golden file of its own.
  Json file = Json::object();
  file["entries"] = op_log_entries_to_value(entries);
  EXPECT_EQ(file.dump(2), golden("oplog.json"));
  EXPECT_EQ(json::to_text(std::vector<OpLogEntry>{}), "[]");
}

TEST(IndexRecords, ReadResultsMatchGolden) {
  // Empty and absent are kept apart: the first result has an empty string where the second has no
  // value, and the preference results cover some bytes, an empty byte list and no list at all.
  std::string out = json::to_text(IndexFileReadResult{"", std::nullopt, "0-cbf29ce484222325", "absent"}) + "\n" +
                    json::to_text(IndexFileReadResult{std::nullopt, "{\"a\":1}", "", "present"}) + "\n" +
                    json::to_text(VaultPrefsReadResult{true, std::vector<std::uint8_t>{123, 125}, "2-x"}) + "\n" +
                    json::to_text(VaultPrefsReadResult{true, std::vector<std::uint8_t>{}, "0-cbf29ce484222325"}) +
                    "\n" + json::to_text(VaultPrefsReadResult{false, std::nullopt, ""});
  EXPECT_EQ(out, golden("index_read_results.txt"));
}

TEST(LifecycleRecords, ExcludedNoteRowForms) {
  // The optional field is fourth of five, so an array must hold its place with null.
  // `["n","a/b","utf8","2024"]` is refused for its length instead of having "2024" moved to the
  // last field. An object can simply leave the key out.
  const ReadCase cases[] = {
      {R"({"note_id":"n","note_path":"a/b","kind":"utf8","detected_at":"2024"})", "ok"},
      {R"(["n","a/b","utf8",null,"2024"])", "ok"},
      {R"(["n","a/b","utf8","2024"])", "invalid length 4, expected struct ExcludedNoteRow with 5 elements"},
      {R"(["n","a/b","utf8",null,"2024",1])", "invalid length 6, expected fewer elements in array"},
      {R"({"note_id":"n","note_path":"a/b","kind":"utf8","detected_at":5})",
       "invalid type: integer `5`, expected a string"},
      {R"("n")", "invalid type: string \"n\", expected struct ExcludedNoteRow"},
  };
  testing::expect_reads<ExcludedNoteRow>(std::begin(cases), std::end(cases));
  // A single row is not accepted as a list of one.
  EXPECT_EQ(testing::read_outcome<std::vector<ExcludedNoteRow>>(R"({"note_id":"n"})"),
            "invalid type: map, expected a sequence");
}

TEST(LifecycleRecords, WritersMatchGolden) {
  // Optional fields appear both set and unset, and the snapshot both empty and filled. -2147483647
  // is one above the lowest 32-bit integer, so the writer has to carry a version of nearly full
  // negative range. The last two lines write a bare optional, first empty and then holding -19.
  std::string out =
      json::to_text(std::vector<ExcludedNoteRow>{{"n", "a/b.html", "decrypt", std::nullopt, "2024-05-01T00:00:00Z"}}) +
      "\n" + json::to_text(LiveSnapshot{{}, {}, 0}) + "\n" + json::to_text(LiveSnapshot{{"a", "b"}, {"c"}, 2}) + "\n" +
      json::to_text(std::vector<HeaderVersionEntry>{
          {"nb1", 18, false, std::nullopt}, {"nb2", 19, true, "Diary"}, {"nb3", -2147483647, false, std::nullopt}}) +
      "\n" + json::to_text(RecoveryBodyProbe{"body-readable", std::nullopt, std::nullopt}) + "\n" +
      json::to_text(RecoveryBodyProbe{"key-mismatch", 42, std::nullopt}) + "\n" +
      json::to_text(SnapshotCreateResult{"notes-20240501.db", "compat"}) + "\n" +
      json::to_text(std::optional<std::int32_t>()) + "\n" + json::to_text(std::optional<std::int32_t>(-19));
  EXPECT_EQ(out, golden("lifecycle_records.txt"));
}

}  // namespace
}  // namespace quillmar::records
