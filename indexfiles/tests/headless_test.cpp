// The commands end to end through the real program in headless mode. Each run is a
// fresh process, so what one run wrote, the next one (another window, another program
// instance) finds on disk.
#include "quillmar/testsupport/headless.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Runs the program with `input` on stdin; returns its stdout.
std::string run_headless(const std::string& input, const std::string& data_dir) {
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, input, data_dir);
  EXPECT_EQ(run.exit_code, 0);
  return run.out;
}

std::string call_line(int id, const std::string& cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

TEST(Headless, IndexWriteSeesAnotherProcessesChange) {
  TempDir data, nb;
  write_file(nb / ".notebookinfo", "{}");
  const std::string path = nb.str();
  EXPECT_EQ(run_headless(call_line(1, "order_index_read", {{"notebookPath", path}}), data.str()),
            R"({"id":1,"ok":{"content":null,"bakContent":null,"tag":"","bakState":"absent"}})"
            "\n");
  const std::string t1 = content_tag("[1]");
  EXPECT_EQ(run_headless(call_line(2, "order_index_write_cas",
                                   {{"notebookPath", path}, {"content", "[1]"}, {"expectedTag", ""}}),
                         data.str()),
            R"({"id":2,"ok":")" + t1 + "\"}\n");
  // Another process writes over the version both had read...
  EXPECT_EQ(run_headless(call_line(3, "order_index_write_cas",
                                   {{"notebookPath", path}, {"content", "[2]"}, {"expectedTag", t1}}),
                         data.str()),
            R"({"id":3,"ok":")" + content_tag("[2]") + "\"}\n");
  // ...so the late writer with the old tag loses, and the stored content is unchanged.
  EXPECT_EQ(run_headless(call_line(4, "order_index_write_cas",
                                   {{"notebookPath", path}, {"content", "[3]"}, {"expectedTag", t1}}),
                         data.str()),
            R"({"id":4,"err":"order_index_cas_conflict"})"
            "\n");
  EXPECT_EQ(run_headless(call_line(5, "order_index_read", {{"notebookPath", path}}), data.str()),
            R"({"id":5,"ok":{"content":"[2]","bakContent":"[1]","tag":")" + content_tag("[2]") +
                R"(","bakState":"present"}})"
                "\n");
}

TEST(Headless, VaultPrefsAndOpLog) {
  TempDir data, vault;
  EXPECT_EQ(
      run_headless(call_line(1, "vault_prefs_create_new", {{"vaultPath", vault.str()}, {"content", "{}"}}), data.str()),
      "{\"id\":1,\"ok\":\"2-08f44b07b5901a25\"}\n");
  EXPECT_EQ(run_headless(call_line(2, "vault_prefs_read", {{"vaultPath", vault.str()}}), data.str()),
            "{\"id\":2,\"ok\":{\"exists\":true,\"bytes\":[123,125],\"tag\":\"2-08f44b07b5901a25\"}}\n");
  EXPECT_EQ(run_headless(call_line(3, "oplog_set_enabled", {{"enabled", true}}), data.str()),
            "{\"id\":3,\"ok\":null}\n");
  EXPECT_EQ(
      run_headless(call_line(4, "oplog_append", {{"entry", {{"ts", "t"}, {"op", "o"}, {"detail", "d"}}}}), data.str()),
      "{\"id\":4,\"ok\":null}\n");
  // The log lives in the application data folder, and a new process reads the switch back.
  EXPECT_TRUE(std::filesystem::exists(data / "oplog.json"));
  EXPECT_EQ(run_headless(call_line(5, "oplog_get_entries", Json::object()), data.str()),
            "{\"id\":5,\"ok\":[{\"ts\":\"t\",\"op\":\"o\",\"detail\":\"d\"}]}\n");
  EXPECT_EQ(run_headless(call_line(6, "oplog_clear", Json::object()), data.str()), "{\"id\":6,\"ok\":null}\n");
  EXPECT_FALSE(std::filesystem::exists(data / "oplog.json"));
}

}  // namespace
}  // namespace quillmar::indexfiles
