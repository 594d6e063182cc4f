// The operation log and its recording switch, through the commands.
#include "quillmar/indexfiles/oplog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "command_fixture.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/index_records.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::write_file;
using records::OpLogEntry;

// Drives the operation log commands through a CommandFixture and checks both the reply text, which
// starts with "ok:" or "err:", and the exact bytes left in oplog.json and oplog-settings.json.
// Recording starts off, so a test that needs the log working first sends oplog_set_enabled with
// true. Log entries come from two sides: oplog_append calls, mostly with the JSON built by entry,
// and files written straight to disk to set up states that the commands would not produce. Tests
// that arm a fault disarm it before their expectations run.
Json entry(const std::string& ts, std::optional<std::string> debug = std::nullopt) {
  Json e = {{"ts", ts}, {"op", "save"}, {"detail", "d"}};
  if (debug) e["debug"] = *debug;
  return e;
}

TEST(OpLog, MissingSettingsMeanOffAndKeepTheLog) {
  CommandFixture f;
  const std::string log = R"({"entries":[{"ts":"1","op":"a","detail":"x"}]})";
  write_file(f.data / "oplog.json", log);
  EXPECT_EQ(f.call("oplog_get_enabled"), "ok:false");
  // The query has a side effect: with no settings file present it writes the default one, so the
  // later calls find a file.
  EXPECT_EQ(read_file(f.data / "oplog-settings.json"), "{\n  \"recordEnabled\": false\n}");
  EXPECT_EQ(read_file(f.data / "oplog.json"), log);
  EXPECT_EQ(f.call("oplog_get_entries"), "ok:[]");  // off: the log is not read
  // While recording is off an append still answers ok:null and drops the entry, so a caller cannot
  // tell from the reply whether anything was stored.
  EXPECT_EQ(f.call("oplog_append", {{"entry", entry("2")}}), "ok:null");
  EXPECT_EQ(read_file(f.data / "oplog.json"), log);
  // Switched on, the old log is there again.
  EXPECT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  EXPECT_EQ(f.call("oplog_get_entries"), R"(ok:[{"ts":"1","op":"a","detail":"x"}])");
}

TEST(OpLog, MissingDataFolderIsCreated) {
  quillmar::testing::TempDir root;
  const fs::path data = root / "fresh" / "app";
  // Neither "fresh" nor "app" exists yet, so both levels have to be created before the settings
  // file can be written.
  CommandFixture f(data.string());
  EXPECT_EQ(f.call("oplog_get_enabled"), "ok:false");
  EXPECT_TRUE(fs::exists(data / "oplog-settings.json"));
  EXPECT_EQ(f.call("oplog_get_entries"), "ok:[]");
}

TEST(OpLog, SetEnabledWritesOnlyChanges) {
  CommandFixture f;
  EXPECT_EQ(f.call("oplog_set_enabled", {{"enabled", false}}), "ok:null");
  // Deleting the file behind the loaded state makes a write visible. If the second false wrote
  // anything, the file would be back; its absence shows that the value is compared with the loaded
  // state and not with the disk.
  fs::remove(f.data / "oplog-settings.json");
  EXPECT_EQ(f.call("oplog_set_enabled", {{"enabled", false}}), "ok:null");  // loaded, unchanged: no write
  EXPECT_FALSE(fs::exists(f.data / "oplog-settings.json"));
  EXPECT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  EXPECT_EQ(read_file(f.data / "oplog-settings.json"), "{\n  \"recordEnabled\": true\n}");
  EXPECT_EQ(f.call("oplog_get_enabled"), "ok:true");
  // Numbers are not converted to booleans, so 1 is refused and does not count as true.
  EXPECT_EQ(
      f.call("oplog_set_enabled", {{"enabled", 1}}),
      "err:invalid args `enabled` for command `oplog_set_enabled`: invalid type: integer `1`, expected a boolean");
}

TEST(OpLog, UnreadableSettingsAreRetriedAndReplaced) {
  // One document for each way to fail: a value of the wrong type, a missing field, an array with
  // one element too many, and text that is not JSON.
  for (const char* bad : {R"({"recordEnabled":"yes"})", "{}", "[true,false]", "not json"}) {
    SCOPED_TRACE(bad);
    CommandFixture f;
    write_file(f.data / "oplog-settings.json", bad);
    EXPECT_EQ(f.call("oplog_get_enabled"), "ok:false");
    EXPECT_EQ(read_file(f.data / "oplog-settings.json"), bad);  // left alone, read again next time
    // False is also what the query just reported, yet it is written here. Unreadable settings do
    // not count as loaded, so the rule that skips unchanged values does not apply and the bad file
    // is replaced.
    EXPECT_EQ(f.call("oplog_set_enabled", {{"enabled", false}}), "ok:null");
    EXPECT_EQ(read_file(f.data / "oplog-settings.json"), "{\n  \"recordEnabled\": false\n}");
  }
  CommandFixture f;
  // Settings may also come as an array of field values in order, so [true] means recordEnabled is
  // true, while the two-element array above is refused.
  write_file(f.data / "oplog-settings.json", "[true]");
  EXPECT_EQ(f.call("oplog_get_enabled"), "ok:true");
}

TEST(OpLog, AppendKeepsTheNewest500InOrder) {
  CommandFixture f;
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  std::vector<OpLogEntry> full;
  for (int i = 0; i < 500; ++i) full.push_back({std::to_string(i), "save", "d", std::nullopt});
  // The full log is written directly, with ts "0" to "499". Appending "500" makes 501 entries, so
  // the oldest, "0", is dropped and "1" to "500" remain.
  write_file(f.data / "oplog.json", *oplog_file_text(full));
  ASSERT_EQ(f.call("oplog_append", {{"entry", entry("500")}}), "ok:null");
  // substr(3) cuts off the "ok:" prefix so that the rest parses as JSON.
  auto list = json::parse(f.call("oplog_get_entries").substr(3));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ((*list)[0]["ts"], "1");
  EXPECT_EQ((*list)[499]["ts"], "500");
}

TEST(OpLog, EntryFormsInTheFileAndTheReply) {
  CommandFixture f;
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  Json with_null = entry("1");
  // A null debug is treated as absent and an unknown field is ignored; neither reaches the file or
  // the reply.
  with_null["debug"] = nullptr;
  with_null["extra"] = 5;
  EXPECT_EQ(f.call("oplog_append", {{"entry", with_null}}), "ok:null");
  // An entry can be an array in the order ts, op, detail, debug. All four elements are then
  // required, even though debug may be left out of the object form.
  EXPECT_EQ(f.call("oplog_append", {{"entry", Json::array({"2", "op", "d\xc3\xa9", "dbg"})}}), "ok:null");
  EXPECT_EQ(f.call("oplog_append", {{"entry", Json::array({"3", "op"})}}),
            "err:invalid args `entry` for command `oplog_append`: invalid length 2, expected struct OpLogEntry with 4 "
            "elements");
  EXPECT_EQ(f.call("oplog_append", {{"entry", {{"ts", 1}, {"op", "o"}, {"detail", "d"}}}}),
            "err:invalid args `entry` for command `oplog_append`: invalid type: integer `1`, expected a string");
  // The file is indented and has its keys in alphabetical order, while the reply below is compact
  // and keeps ts, op, detail, debug. Non-ASCII text stays as raw UTF-8 in both.
  EXPECT_EQ(
      read_file(f.data / "oplog.json"),
      "{\n  \"entries\": [\n    {\n      \"detail\": \"d\",\n      \"op\": \"save\",\n      \"ts\": \"1\"\n    },\n"
      "    {\n      \"debug\": \"dbg\",\n      \"detail\": \"d\xc3\xa9\",\n      \"op\": \"op\",\n      \"ts\": \"2\"\n"
      "    }\n  ]\n}");
  EXPECT_EQ(f.call("oplog_get_entries"),
            "ok:[{\"ts\":\"1\",\"op\":\"save\",\"detail\":\"d\"},"
            "{\"ts\":\"2\",\"op\":\"op\",\"detail\":\"d\xc3\xa9\",\"debug\":\"dbg\"}]");
}

TEST(OpLog, DamagedLogs) {
  CommandFixture f;
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  // Bad elements are skipped, the rest kept.
  write_file(
      f.data / "oplog.json",
      R"({"entries":[{"op":"a","detail":"x"},{"ts":"1","op":2,"detail":"x"},{"ts":"2","op":"b","detail":"y"}]})");
  // The first element lacks ts and the second has a number as op, so only the third is listed.
  EXPECT_EQ(f.call("oplog_get_entries"), R"(ok:[{"ts":"2","op":"b","detail":"y"}])");
  // A log that is no log document is replaced by the next append.
  for (std::string bad :
       {std::string("not json"), std::string(R"({"entries":{}})"), std::string(kOpLogFileLimit + 1, ' ')}) {
    // The three cases are text that is not JSON, entries that are not an array, and a file one
    // byte over the size limit.
    write_file(f.data / "oplog.json", bad);
    EXPECT_EQ(f.call("oplog_get_entries"), "ok:[]");
    EXPECT_EQ(f.call("oplog_append", {{"entry", entry("n")}}), "ok:null");
    EXPECT_EQ(f.call("oplog_get_entries"), R"(ok:[{"ts":"n","op":"save","detail":"d"}])");
  }
}

TEST(OpLog, AppendRefusesWhenTheLogCannotBeReadNow) {
  CommandFixture f;
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  ASSERT_EQ(f.call("oplog_append", {{"entry", entry("1")}}), "ok:null");
  const std::string before = read_file(f.data / "oplog.json");
  // The file itself is intact and only reading it fails. Taking that for an empty or damaged log
  // would let the append overwrite entry "1", so it must report an error instead.
  os::arm_fault("oplog.read_log", os::FaultAction::kFail);
  const std::string r = f.call("oplog_append", {{"entry", entry("2")}});
  // The fault is still armed here: listing answers with an empty list where appending answers with
  // an error.
  const std::string listed = f.call("oplog_get_entries");
  os::disarm_all_faults();
  EXPECT_EQ(r, "err:oplog_read_failed: injected fault at oplog.read_log");
  EXPECT_EQ(listed, "ok:[]");
  EXPECT_EQ(read_file(f.data / "oplog.json"), before);
}

TEST(OpLog, FailedAppendLeavesTheLog) {
  CommandFixture f;
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  ASSERT_EQ(f.call("oplog_append", {{"entry", entry("1")}}), "ok:null");
  const std::string before = read_file(f.data / "oplog.json");
  // The fault strikes just before the rename, when the new text has not yet replaced the log. The
  // old bytes must survive and the temporary must be gone.
  os::arm_fault("atomic_write.before_rename", os::FaultAction::kFail);
  const std::string r = f.call("oplog_append", {{"entry", entry("2")}});
  os::disarm_all_faults();
  EXPECT_EQ(r, "err:rename_failed: injected fault at atomic_write.before_rename");
  EXPECT_EQ(read_file(f.data / "oplog.json"), before);
  EXPECT_FALSE(fs::exists(f.data / "oplog.json.tmp"));
}

TEST(OpLog, ClearRemovesTheLogAndItsTemporary) {
  CommandFixture f;
  EXPECT_EQ(f.call("oplog_clear"), "ok:null");  // nothing there
  ASSERT_EQ(f.call("oplog_set_enabled", {{"enabled", true}}), "ok:null");
  ASSERT_EQ(f.call("oplog_append", {{"entry", entry("1")}}), "ok:null");
  write_file(f.data / "oplog.json.tmp", "left over");
  EXPECT_EQ(f.call("oplog_clear"), "ok:null");
  EXPECT_FALSE(fs::exists(f.data / "oplog.json"));
  EXPECT_FALSE(fs::exists(f.data / "oplog.json.tmp"));
  // Clearing removes the entries but leaves the recording switch as it was.
  EXPECT_EQ(f.call("oplog_get_enabled"), "ok:true");
  // A folder in the way of the temporary sibling: the log stays.
  ASSERT_EQ(f.call("oplog_append", {{"entry", entry("2")}}), "ok:null");
  // The folder is given a child because a plain remove would succeed on an empty one.
  fs::create_directories(f.data / "oplog.json.tmp" / "x");
  // Only the prefix is compared, since the rest of the message can vary with the system.
  EXPECT_EQ(f.call("oplog_clear").rfind("err:remove_failed: ", 0), 0u);
  // The log surviving this error shows that the temporary is dealt with first and that a failure
  // there ends the clear.
  EXPECT_TRUE(fs::exists(f.data / "oplog.json"));
}

}  // namespace
}  // namespace quillmar::indexfiles
