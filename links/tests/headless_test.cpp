// The diary and link commands through the real program in headless mode.
#include "quillmar/testsupport/headless.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::links {
namespace {

// Runs build/quillmar --headless with one call per line and returns the replies by id
// (they arrive in completion order).
std::map<int, std::string> run_headless(const std::vector<std::string>& calls, const std::string& data_dir) {
  std::string input;
  for (const auto& c : calls) input += c + "\n";
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, input, data_dir);
  // A non-fatal check is used because this function returns a value, which the ASSERT macros do
  // not allow; the replies are still parsed after a bad exit code.
  EXPECT_EQ(run.exit_code, 0);
  const std::string& out = run.out;
  std::map<int, std::string> replies;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json reply = Json::parse(line);
    if (!reply.contains("id")) continue;  // events
    // A success becomes "ok:" plus its JSON text and a failure "err:" plus the bare message, so
    // one string comparison covers both. A repeated id would overwrite the earlier entry and show
    // up as a smaller map.
    replies[reply["id"].get<int>()] =
        reply.contains("ok") ? "ok:" + json::dump(reply["ok"]) : "err:" + reply["err"].get<std::string>();
  }
  return replies;
}

// No call opens `book`, so ids 1 to 7 carry well-formed arguments and must get as far as the
// notebook lookup. Id 8 names the same unopened notebook but must fail on its argument, which pins
// argument checking ahead of that lookup.
TEST(LinkCommandsHeadless, EveryCommandIsServedAndRefusesAnUnopenedNotebook) {
  quillmar::testing::TempDir data;
  quillmar::testing::TempDir book;
  // Dumping the path as JSON adds the quotes and escapes, so a path with backslashes can be
  // spliced into the raw strings below unquoted.
  const std::string path = json::dump(Json(book.str()));
  const std::vector<std::string> calls = {
      R"({"id":1,"cmd":"notes_db_load_diary_calendar_meta","args":{"notebookPath":)" + path + "}}",
      R"({"id":2,"cmd":"notes_db_load_diary_calendar_meta_since","args":{"notebookPath":)" + path + R"(,"sinceTs":0}})",
      R"({"id":3,"cmd":"notes_db_load_diary_day_ids","args":{"notebookPath":)" + path +
          R"(,"targetDate":"2024-05-01","dayStartMs":0,"dayEndMs":1}})",
      R"({"id":4,"cmd":"notes_db_get_backlinks","args":{"notebookPath":)" + path + R"(,"targetId":"t"}})",
      R"({"id":5,"cmd":"notes_db_export_note_links","args":{"notebookPath":)" + path + "}}",
      R"({"id":6,"cmd":"notes_db_upsert_note_links","args":{"notebookPath":)" + path +
          R"(,"sourceId":"s","targetIds":["t"]}})",
      R"({"id":7,"cmd":"notes_db_import_note_links","args":{"notebookPath":)" + path + R"(,"rows":[["s","t"]]}})",
      R"({"id":8,"cmd":"notes_db_load_diary_calendar_meta_since","args":{"notebookPath":)" + path +
          R"(,"sinceTs":1.5}})",
  };
  auto replies = run_headless(calls, data.str());
  ASSERT_EQ(replies.size(), 8u);
  for (int id = 1; id <= 7; ++id) EXPECT_EQ(replies[id], "err:DB not open") << id;
  // Id 2 sends the same command with the integer 0 and passes the argument check; 1.5 is refused
  // rather than rounded.
  EXPECT_EQ(replies[8],
            "err:invalid args `sinceTs` for command `notes_db_load_diary_calendar_meta_since`: invalid type: floating "
            "point `1.5`, expected i64");
}

}  // namespace
}  // namespace quillmar::links
