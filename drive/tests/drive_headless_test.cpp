// The drive through the real program in headless mode: a key, a note with one encrypted
// attachment, ordinary programs on the mounted folder, the status commands, a stop that
// open writers refuse, and the stop that the window holding the key sets off as it goes.
// A file closed on the drive outlives the program killed right after the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

class Program {
 public:
  Program(const std::string& data_dir, const fs::path& drives)
      : program_(QUILLMAR_BINARY, data_dir, "", {"QUILLMAR_DRIVE_ROOT=" + drives.string()}) {}
  ~Program() {
    if (!killed_) {
      EXPECT_EQ(program_.finish(), 0);
    }
  }
  // Ends the program with SIGKILL, as a crash would, and waits for it.
  void kill() {
    killed_ = true;
    EXPECT_EQ(program_.kill(), -1);
  }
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
    testing::wait_until([&] { return (got = call("main", cmd, args)) == want; });
    return got;
  }
  void hook(const std::string& name, const std::string& window) {
    program_.send(json::dump(Json{{"hook", name}, {"window", window}}));
  }

 private:
  testing::HeadlessProgram program_;
  int id_ = 0;
  bool killed_ = false;
};

bool is_mount(const fs::path& p) { return testing::run_program({"/usr/bin/mountpoint", "-q", p.string()}) == 0; }

// The unlock of notebook "nb" with the password "pw", from what its key's creation answered.
Json unlock_args(const Json& created) {
  return {{"notebookId", "nb"},
          {"password", "pw"},
          {"saltHex", created["salt"]},
          {"argon2Params", created["argon2_params"]},
          {"passwordWrappedKey", created["password_wrapped_key"]},
          {"verifyBlob", created["verify_blob"]}};
}

// The mount of note "n1" of notebook "nb" as drive "Q:".
Json mount_args(const fs::path& note, const fs::path& book, const Json& metas) {
  return {{"noteId", "n1"},
          {"noteFolderPath", note.string()},
          {"notebookRoot", book.string()},
          {"notebookId", "nb"},
          {"fileExtension", ".enc"},
          {"resourceMetas", metas},
          {"resourceFolders", Json::array()},
          {"driveLetter", "Q:"}};
}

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
  const Json created =
      Json::parse(run.call(w, "create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", "pw"}}));
  ASSERT_EQ(run.call(w, "encrypt_file_to_v2",
                     {{"sourcePath", (tmp / "hello.txt").string()},
                      {"destPath", (note / "r1.enc").string()},
                      {"mimeType", "text/plain"},
                      {"originalName", "hello.txt"},
                      {"notebookId", "nb"}}),
            "null");
  const Json mount =
      mount_args(note, book, Json::parse(R"([{"id":"r1","name":"hello.txt","mimeType":"text/plain","size":5}])"));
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

  // Folders made by a program are change records: fetched, acknowledged, and what is left
  // comes back from the stop.
  EXPECT_EQ(testing::run_program({"/usr/bin/mkdir", (m / "Docs").string()}), 0);
  const std::string first = run.call("main", "get_winfsp_rename_events");
  const Json fetched = Json::parse(first);
  ASSERT_EQ(fetched.size(), 1u) << first;
  EXPECT_EQ(fetched[0]["type"], "FolderCreated");
  EXPECT_EQ(run.call("main", "get_winfsp_rename_events"), first);  // a copy, not a drain
  EXPECT_EQ(run.call("main", "ack_winfsp_rename_events", {{"upToSeq", fetched[0]["seq"]}}), "null");
  EXPECT_EQ(testing::run_program({"/usr/bin/mkdir", (m / "Other").string()}), 0);
  const std::string left = run.call("main", "get_winfsp_rename_events");
  EXPECT_EQ(Json::parse(left).size(), 1u) << left;

  // A new file held open for writing, as the shell's `sleep 60 > x &` holds it.
  auto holder = std::make_unique<std::ofstream>(m / "x");
  ASSERT_TRUE(holder->is_open());
  EXPECT_EQ(run.poll("get_winfsp_write_handle_count", Json::object(), "1"), "1");
  EXPECT_EQ(run.call("main", "get_winfsp_write_handle_paths"), R"(["\\x"])");
  EXPECT_EQ(run.call("main", "stop_and_drain_winfsp_drive", {{"force", false}}), "err:winfsp-open-handles:1");
  EXPECT_TRUE(is_mount(m));
  holder.reset();
  EXPECT_EQ(run.poll("get_winfsp_write_handle_count", Json::object(), "0"), "0");
  const std::string drained = run.call("main", "stop_and_drain_winfsp_drive", {{"force", false}});
  EXPECT_EQ(drained, R"({"new_files":[],"rename_events":)" + left + "}");
  EXPECT_FALSE(is_mount(m));
  EXPECT_EQ(run.poll("winfsp_drive_switching", Json::object(), "false"), "false");
  EXPECT_EQ(run.call("main", "is_winfsp_drive_mounted"), "false");

  // The window that alone holds the key goes: its drive is stopped with it, and the record
  // it still held is sealed into a file that the next unlock opens.
  ASSERT_EQ(run.call(w, "mount_winfsp_drive", mount).rfind("{\"drive_letter\":\"Q:\"", 0), 0u);
  ASSERT_TRUE(is_mount(m));
  EXPECT_EQ(testing::run_program({"/usr/bin/mkdir", (m / "Held").string()}), 0);
  run.hook("window_destroyed", w);
  EXPECT_EQ(run.poll("is_winfsp_drive_mounted", Json::object(), "false"), "false");
  EXPECT_EQ(run.poll("winfsp_drive_switching", Json::object(), "false"), "false");
  EXPECT_FALSE(is_mount(m));
  const fs::path events = tmp / "data" / "rescue" / "winfsp-events";
  std::vector<fs::path> held;
  for (const auto& e : fs::directory_iterator(events)) held.push_back(e.path());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].filename().string().substr(15), "_nb_1.json");
  const Json file = Json::parse(testing::read_file(held[0]));
  EXPECT_EQ(file["counts"], Json::parse(R"({"newFiles":0,"renameEvents":1})"));
  EXPECT_EQ(run.call("main", "decrypt_note_data",
                     {{"blob", file["sealed"]}, {"notebookId", "nb"}, {"purpose", "winfsp-held-events"}})
                .rfind("err:", 0),
            0u);  // the key is gone
  const Json unlock = unlock_args(created);
  EXPECT_EQ(run.call("note-2", "unlock_with_password_and_register", unlock), "null");
  const std::string opened =
      run.call("note-2", "decrypt_note_data",
               {{"blob", file["sealed"]}, {"notebookId", "nb"}, {"purpose", "winfsp-held-events"}});
  ASSERT_EQ(opened.rfind("\"", 0), 0u) << opened;
  const Json payload = Json::parse(Json::parse(opened).get<std::string>());
  EXPECT_EQ(payload["v"], 1);
  EXPECT_EQ(payload["ctx"]["noteId"], "n1");
  EXPECT_EQ(payload["ctx"]["notePath"], nullptr);
  ASSERT_EQ(payload["renameEvents"].size(), 1u);
  EXPECT_EQ(payload["renameEvents"][0]["type"], "FolderCreated");
}

// dd writes 8 MiB into a new file of the drive and the program is killed as soon as dd is
// done: the close has kept the file, so after a restart, an unlock and a new mount of the
// note it is listed with its bytes (or, had its store failed, the bytes are in a rescue
// copy). Each round kills at a slightly later moment after the close.
TEST(DriveHeadless, AFileClosedOnTheDriveOutlivesAKillRightAfterTheClose) {
  testing::TempDir tmp;
  const fs::path book = tmp / "book";
  const fs::path note = book / "n1";
  const fs::path drives = tmp / "drives";
  const fs::path m = drives / "Q";
  const fs::path data = tmp / "data";
  fs::create_directories(note);
  testing::write_file(book / ".notebookinfo", "{}");
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::write_file(tmp / "src.bin", bytes);
  Json created;
  {
    Program first(data.string(), drives);
    created =
        Json::parse(first.call("w", "create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", "pw"}}));
  }
  const Json unlock = unlock_args(created);
  const Json mount = mount_args(note, book, Json::array());
  // The files of the rescue folder whose bytes are those written.
  auto rescued = [&] {
    int found = 0;
    if (!fs::exists(data / "rescue")) return 0;
    for (const auto& e : fs::directory_iterator(data / "rescue")) {
      if (e.is_regular_file() && testing::read_file(e.path()) == bytes) ++found;
    }
    return found;
  };
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "f" + std::to_string(round) + ".bin";
    {
      Program run(data.string(), drives);
      ASSERT_EQ(run.call("w", "unlock_with_password_and_register", unlock), "null");
      ASSERT_EQ(run.call("w", "mount_winfsp_drive", mount).rfind("{\"drive_letter\":\"Q:\"", 0), 0u);
      ASSERT_TRUE(is_mount(m));
      ASSERT_EQ(testing::run_program({"/usr/bin/dd", "if=" + (tmp / "src.bin").string(), "of=" + (m / name).string(),
                                      "bs=1M", "count=8", "status=none"}),
                0);
      // Later in each round, within the first 80 ms after the close.
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round - 1)));
      run.kill();
    }
    Program after(data.string(), drives);
    ASSERT_EQ(after.call("w", "unlock_with_password_and_register", unlock), "null");
    ASSERT_EQ(after.call("w", "mount_winfsp_drive", mount).rfind("{\"drive_letter\":\"Q:\"", 0), 0u);
    ASSERT_TRUE(is_mount(m));
    const bool listed = fs::exists(m / name) && testing::read_file(m / name) == bytes;
    EXPECT_TRUE(listed || rescued() > 0) << "round " << round;
    if (listed) {
      // The record of the new file is queued again for the interface.
      const Json files = Json::parse(after.call("main", "get_winfsp_new_files"));
      EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const Json& f) { return f["file_name"] == name; }))
          << files.dump();
    }
    EXPECT_EQ(after.call("main", "stop_and_drain_winfsp_drive", {{"force", true}}).rfind("{\"new_files\":", 0), 0u);
    EXPECT_FALSE(is_mount(m));
  }
}

}  // namespace
}  // namespace quillmar::drive
