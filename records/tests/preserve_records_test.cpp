// Preservation and clone records: heartbeat text reader and writer, NotebookRef forms,
// and the reply writers.
#include "quillmar/records/preserve_records.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// The first five fields are needed and the last four may be absent, so an array reads with five
// elements and with nine. With `sessionId` and `seq` both missing, the earlier field is the one
// reported. Unknown members are skipped whatever they hold, and white space may follow the record
// but a second value may not.
TEST(PreserveRecords, HeartbeatFromText) {
  // `seq` takes the full u64 range, while `v` is a u32: 4294967296 is one too many and -1 is below
  // it, both invalid values. 1.0 is an invalid type although it is whole. A repeated `phase` is
  // refused even though the first was null, so repeats are judged by key, not by whether a value
  // was stored.
  const ReadCase cases[] = {
      {R"({"v":1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":18446744073709551615})", "ok"},
      {"{\"v\":1,\"sessionId\":\"s\",\"createdAtUtcMs\":1,\"lastBeatUtcMs\":2,\"seq\":3,\"phase\":null,\"x\":{\"a\":[1]"
       "}}\n",
       "ok"},
      {R"([1,"s",1,2,3])", "ok"},
      {R"([1,"s",1,2,3,"staging","d","encrypt","fp"])", "ok"},
      {R"([1,"s",1,2])", "invalid length 4, expected struct HeartbeatFile with 9 elements at line 1 column 11"},
      {R"([1,"s",1,2,3,null,null,null,null,null])", "trailing characters at line 1 column 34"},
      {R"({"v":1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":3,"phase":null,"phase":"staging"})",
       "duplicate field `phase` at line 1 column 88"},
      {R"({"v":1,"createdAtUtcMs":1,"lastBeatUtcMs":2})", "missing field `sessionId` at line 1 column 44"},
      {R"({"v":1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2})", "missing field `seq` at line 1 column 60"},
      {R"({"v":4294967296,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":3})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":-1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":3})",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":1.0,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":3})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":1,"sessionId":"s","createdAtUtcMs":1,"lastBeatUtcMs":2,"seq":3} {})",
       "trailing characters at line 1 column 70"},
      {R"("hb")", "invalid type: string \"hb\", expected struct HeartbeatFile at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = heartbeat_file_from_text(c.input);
    EXPECT_EQ(r.ok() ? "ok" : r.status().message(), c.expected) << c.input;
  }
}

// The last three fields are empty here. The text is first compared with the golden file, then read
// back, so the writer's output must also be acceptable to the reader.
TEST(PreserveRecords, HeartbeatRoundTripLeavesOutNone) {
  HeartbeatFile hb{1, "0f1e2d3c4b5a69788796a5b4c3d2e1f0", 1714555800000, 1714556400000, 3, "staging", {}, {}, {}};
  const std::string text = json::to_text(hb);
  EXPECT_EQ(text, golden("pvheartbeat"));
  auto back = heartbeat_file_from_text(text);
  // Guards the dereferences below, which need a successful read.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->seq, 3u);
  EXPECT_EQ(back->phase, "staging");
  // A field that was empty when written must come back empty, not as an empty string.
  EXPECT_FALSE(back->direction.has_value());
}

// All three fields are needed in both forms, so an array holds exactly three elements. `encrypted`
// takes only a JSON boolean: neither 1 nor "true" is converted. Unknown members are skipped.
TEST(PreserveRecords, NotebookRefForms) {
  const ReadCase cases[] = {
      {R"({"notebook_path":"/v/nb","notebook_id":"id","encrypted":true,"x":1})", "ok"},
      {R"(["/v/nb","id",false])", "ok"},
      {R"({"notebook_path":"/v/nb","notebook_id":"id","encrypted":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"notebook_path":"/v/nb","notebook_id":"id","encrypted":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      // Walked in key order: `encrypted` is met before `notebook_path`.
      {R"({"notebook_path":5,"notebook_id":"id","encrypted":null})", "invalid type: null, expected a boolean"},
      {R"({"encrypted":true})", "missing field `notebook_path`"},
      {R"(["/v/nb","id",false,1])", "invalid length 4, expected fewer elements in array"},
      {R"(["/v/nb","id"])", "invalid length 2, expected struct NotebookRef with 3 elements"},
  };
  for (const auto& c : cases) {
    // Reads from a parsed value, so the reasons carry no position, unlike those of the heartbeat
    // reader.
    auto r = notebook_ref_from_value(*json::parse(c.input));
    EXPECT_EQ(r.ok() ? "ok" : r.status().message(), c.expected) << c.input;
  }
}

TEST(PreserveRecords, RepliesMatchGolden) {
  // Written twice below, once inside the report and once on its own as the last line. The two
  // columns differ in having a default, so both the set and the empty form appear.
  SchemaInfo schema{18, {{"notes", {{"id", "TEXT", true, std::nullopt, 1}, {"theme", "TEXT", false, "'default'", 0}}}}};
  DbInspectReport report{schema, std::string(64, 'a'), {{"notes", 2}, {"folios", 0}}, 1, 0,
                         3,      {"k1", "k2"},         {{"notes", "title", 4}}};
  // The order of these lines is the order in the golden file, so a reply added here needs its line
  // at the same place there. The default-constructed report shows how unset members and empty
  // lists are written.
  std::string out =
      json::to_text(PreserveSessionBeginResult{"s1", "18446744073709551615", 5, {"main", "note-1"}}) + "\n" +
      json::to_text(StagingMarkResult{StagingMark::kUnsupported}) + "\n" +
      json::to_text(StagingDecryptVerifyStats{3,
                                              1,
                                              1,
                                              1,
                                              4096,
                                              10,
                                              5,
                                              20,
                                              2,
                                              {{"a/b.enc", StagingVerifyFailureKind::kEncryptedWithSourceKey},
                                               {"c", StagingVerifyFailureKind::kChunkAuthFailed}}}) +
      "\n" + json::to_text(PreserveFinalizeResult{"/v/nb", "renamed", 2}) + "\n" +
      json::to_text(std::vector<PreserveHoldStatus>{{"s1", "/v/nb", {"note-2"}, false}}) + "\n" +
      json::to_text(CloneBeginResult{"c1", std::string(64, 'f'), -1}) + "\n" +
      json::to_text(CloneApplyResult{3, 7, {}}) + "\n" + json::to_text(report) + "\n" +
      json::to_text(DbInspectReport{}) + "\n" + json::to_text(schema);
  EXPECT_EQ(out, golden("preserve_records.txt"));
}

}  // namespace
}  // namespace quillmar::records
