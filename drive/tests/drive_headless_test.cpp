// The drive through the real program in headless mode: a key, a note with one encrypted
// attachment, ordinary programs on the mounted folder, the status commands, a stop that
// open writers refuse, and the stop that the window holding the key sets off as it goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

class Program {
 public:
  Program(const std::string& data_dir, const fs::path& drives)
      : program_(QUILLMAR_BINARY, data_dir, "", {"QUILLMAR_DRIVE_ROOT=" + drives.string()}) {}
  ~Program() { EXPECT_EQ(program_.finish(), 0); }
  // The reply's "ok" value as JSON text, or "err:" and the error.
  std::string call(const std::string& window, const std::string& cmd, const Json& args = Json::object()) {
    const Json line = {{"id", ++id_}, {"window", window}, {"cmd", cmd}, {"args", args}};
    const std::string reply = program_.call(json::dump(line));
    if (reply.empty()) return "ended";
    const Json r = Json::parse(reply);
    return r.contains("ok") ? json::dump(r["ok"]) : "err:" + r.value("err", "");
  }
  // Repeats a call until it answers `want` (a guard against an answer that never comes).
  std::string poll(const std::string& cmd, const Json& args, const std::string& want) {
    std::string got;
    for (int i = 0; i < 2000 && (got = call("main", cmd, args)) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
  void hook(const std::string& name, const std::string& window) {
    program_.send(json::dump(Json{{"hook", name}, {"window", window}}));
  }

 private:
  testing::HeadlessProgram program_;
  int id_ = 0;
};

bool is_mount(const fs::path& p) { return testing::run_program({"/usr/bin/mountpoint", "-q", p.string()}) == 0; }

TEST(DriveHeadless, ProgramsStatusStopAndTheKeyHoldersWindow) {
  testing::TempDir tmp;
  const fs::path book = tmp / "book";
  const fs::path note = book / "n1";
  const fs::path drives = tmp / "drives";
  const fs::path m = drives / "Q";
  fs::create_directories(note);
  testing::write_file(tmp / "hello.txt", "hello");
  Program run((tmp / "data").string(), drives);
  const std::string w = "note-1";  // the only window holding the key
  ASSERT_EQ(run.call(w, "create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", "pw"}}).rfind("{", 0),
            0u);
  ASSERT_EQ(run.call(w, "encrypt_file_to_v2",
                     {{"sourcePath", (tmp / "hello.txt").string()},
                      {"destPath", (note / "r1.enc").string()},
                      {"mimeType", "text/plain"},
                      {"originalName", "hello.txt"},
                      {"notebookId", "nb"}}),
            "null");
  const Json mount = {
      {"noteId", "n1"},
      {"noteFolderPath", note.string()},
      {"notebookRoot", book.string()},
      {"notebookId", "nb"},
      {"fileExtension", ".enc"},
      {"resourceMetas", Json::parse(R"([{"id":"r1","name":"hello.txt","mimeType":"text/plain","size":5}])")},
      {"resourceFolders", Json::array()},
      {"driveLetter", "Q:"}};
  ASSERT_EQ(run.call(w, "mount_winfsp_drive", mount).rfind("{\"drive_letter\":\"Q:\"", 0), 0u);
  ASSERT_TRUE(is_mount(m));

  EXPECT_EQ(testing::run_program({"/usr/bin/cat", (m / "hello.txt").string()}), 0);
  EXPECT_EQ(testing::run_program({"/usr/bin/cp", (m / "hello.txt").string(), (tmp / "copy.txt").string()}), 0);
  EXPECT_EQ(testing::read_file(tmp / "copy.txt"), "hello");
  EXPECT_EQ(run.call("main", "is_winfsp_drive_mounted", {{"notebookPath", book.string()}}), "true");
  EXPECT_EQ(run.call("main", "is_winfsp_note_mounted", {{"noteId", "n1"}}), "true");
  EXPECT_EQ(run.poll("get_winfsp_cleanup_count", {{"notebookPath", book.string()}}, "0"), "0");
  EXPECT_EQ(run.poll("get_winfsp_open_handle_count", {{"notebookPath", ""}}, "0"), "0");
  EXPECT_EQ(run.call("main", "get_winfsp_rename_events"), "[]");
  EXPECT_EQ(run.call("main", "get_winfsp_new_files"), "[]");
  EXPECT_EQ(run.call("main", "ack_winfsp_new_files", {{"upToSeq", -1}}).rfind("err:invalid args `upToSeq`", 0), 0u);

  // A file held open for writing, as `sleep 60 >> file &` would.
  const int fd = ::open((m / "hello.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run.call("main", "get_winfsp_write_handle_count"), "1");
  EXPECT_EQ(run.call("main", "get_winfsp_write_handle_paths"), R"(["\\hello.txt"])");
  EXPECT_EQ(run.call("main", "stop_and_drain_winfsp_drive", {{"force", false}}), "err:winfsp-open-handles:1");
  EXPECT_TRUE(is_mount(m));
  ::close(fd);
  EXPECT_EQ(run.poll("get_winfsp_write_handle_count", Json::object(), "0"), "0");
  EXPECT_EQ(run.call("main", "stop_and_drain_winfsp_drive", {{"force", false}}),
            R"({"new_files":[],"rename_events":[]})");
  EXPECT_FALSE(is_mount(m));
  EXPECT_EQ(run.poll("winfsp_drive_switching", Json::object(), "false"), "false");
  EXPECT_EQ(run.call("main", "is_winfsp_drive_mounted"), "false");

  // The window that alone holds the key goes: its drive is stopped with it.
  ASSERT_EQ(run.call(w, "mount_winfsp_drive", mount).rfind("{\"drive_letter\":\"Q:\"", 0), 0u);
  ASSERT_TRUE(is_mount(m));
  run.hook("window_destroyed", w);
  EXPECT_EQ(run.poll("is_winfsp_drive_mounted", Json::object(), "false"), "false");
  EXPECT_EQ(run.poll("winfsp_drive_switching", Json::object(), "false"), "false");
  EXPECT_FALSE(is_mount(m));
  EXPECT_FALSE(fs::exists(tmp / "data" / "rescue" / "winfsp-events"));  // nothing was held
}

}  // namespace
}  // namespace quillmar::drive
