// The file commands through the real program in headless mode: the reveal reaches the host
// (seen in its log line), the optional read waits between its attempts, and each command
// answers in the reply form the interface reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// Runs the calls as one script; the "ok" or "err" member of each reply as JSON text, by id.
std::map<int, std::string> run_calls(const std::vector<std::pair<std::string, Json>>& calls, const std::string& data,
                                     std::string* err_out) {
  // One JSON object per line. The id is the call's position in the list, so replies[i] belongs to
  // calls[i].
  std::string script;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    script += json::dump(Json{{"id", i}, {"cmd", calls[i].first}, {"args", calls[i].second}}) + "\n";
  }
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, script, data);
  EXPECT_EQ(run.exit_code, 0);
  std::map<int, std::string> out;
  std::size_t start = 0;
  // Takes whole lines only; text after the last newline is left out.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    Json line = Json::parse(run.out.substr(start, end - start));
    // The program may print lines that answer no call; they carry no id.
    if (!line.contains("id")) continue;
    int id = line["id"].get<int>();
    // Without the id, what remains can be compared with a literal such as {"ok":null}.
    line.erase("id");
    out[id] = json::dump(line);
  }
  *err_out = run.err;
  return out;
}

// The first call registers the root that the later ones rely on. An existing file is revealed
// itself; for sub/missing/x.png the nearest existing folder, sub, is revealed instead.
TEST(FileCommandsHeadless, RevealReachesTheHost) {
  TempDir data, vault;
  fs::create_directories(vault / "Work" / "sub");
  quillmar::testing::write_file(vault / "Work" / "sub" / "photo.png", "png");
  // The log line is compared with this text, and the temporary folder may itself be reached
  // through a link.
  const std::string work = *os::canonicalize((vault / "Work").string());
  std::string err;
  auto replies = run_calls(
      {
          {"register_notebook_root", {{"notebookId", "nb"}, {"rootPath", work}}},
          {"reveal_in_notebook", {{"notebookId", "nb"}, {"relPath", "sub/photo.png"}}},
          {"reveal_in_notebook", {{"notebookId", "nb"}, {"relPath", "sub/missing/x.png"}}},
          {"reveal_in_notebook", {{"notebookId", "other"}, {"relPath", "."}}},
          {"reveal_in_notebook", {{"notebookId", "other"}, {"relPath", "../x"}}},
      },
      data.str(), &err);
  EXPECT_EQ(replies[1], R"({"ok":null})");
  EXPECT_EQ(replies[2], R"({"ok":null})");
  EXPECT_EQ(replies[3], R"({"err":"reveal_not_registered"})");
  // The notebook "other" is not registered either, so this reply shows that the path is checked
  // before the registry is asked.
  EXPECT_EQ(replies[4], R"({"err":"reveal_invalid_path"})");
  EXPECT_NE(err.find("[headless] reveal " + work + "/sub/photo.png\n"), std::string::npos) << err;
  // The newline matters: without it the line for sub/photo.png would match too and the fallback to
  // the folder would go untested.
  EXPECT_NE(err.find("[headless] reveal " + work + "/sub\n"), std::string::npos) << err;
}

// All calls share one run and one fixture tree, so a call sees what the calls before it left on
// disk. Expected replies are matched by position: a call added in the middle shifts the numbers
// below.
TEST(FileCommandsHeadless, RepliesOfTheSmallCommands) {
  TempDir data, tmp;
  fs::create_directories(tmp / "nb" / "shard_0001" / "note-a");
  quillmar::testing::write_file(tmp / "nb" / "shard_0001" / "note-a" / "note.note", "body");
  quillmar::testing::write_file(tmp / "text.json", "{\"a\":1}");
  fs::create_directories(tmp / "note" / "res");
  const std::string t = tmp.str();
  // The test does not create the ._history folder; the write is still expected to answer true.
  const std::string history = t + "/note/._history/20240131T235959.html";
  std::string err;
  auto replies = run_calls(
      {
          {"create_dirs", {{"base", t + "/absent"}, {"dirs", Json::array()}}},
          {"create_dirs", {{"base", t + "/note"}, {"dirs", {t + "/note/a/b", t + "/other"}}}},
          {"read_optional_text_file", {{"path", t + "/text.json"}}},
          {"read_optional_text_file", {{"path", t + "/absent.json"}}},
          {"mark_path_dropbox_ignored", {{"path", t + "/absent.json"}}},
          {"set_hidden_attribute", {{"path", t + "/note"}}},
          {"delete_resource_folder", {{"noteFolderPath", t + "/note"}, {"folderDiskName", "gone"}}},
          {"repair_plaintext_note_structure", {{"notebookPath", t + "/nb"}}},
          {"mark_dir_not_content_indexed", {{"vaultPath", t + "/absent"}}},
          {"history_write_with_time", {{"path", history}, {"text", "v1"}, {"mtimeMs", 1700000000000}}},
          {"rescue_note_write",
           {{"stem", "20240131T120000_n"}, {"isEncrypted", false}, {"body", "<p/>"}, {"metaJson", "{}"}}},
          {"history_write_with_time", {{"path", history}, {"text", "v1"}, {"mtimeMs", 1.0}}},
      },
      data.str(), &err);
  // An empty list succeeds although the base folder does not exist.
  EXPECT_EQ(replies[0], R"({"ok":null})");
  // The list names a folder inside the base first and one outside second. The second is refused,
  // and the check at the end shows that a/b was made before that.
  EXPECT_EQ(replies[1], R"({"err":"不正なパス（base の外）: )" + t + R"(/other"})");
  EXPECT_EQ(replies[2], R"({"ok":"{\"a\":1}"})");
  EXPECT_EQ(replies[3], R"({"ok":null})");
  EXPECT_EQ(replies[4], R"({"ok":null})");
  EXPECT_EQ(replies[5], R"({"ok":null})");
  EXPECT_EQ(replies[6], R"({"ok":null})");
  // The fixture holds one note folder with a plaintext note.note, and the reply is 1.
  EXPECT_EQ(replies[7], R"({"ok":1})");
  EXPECT_EQ(replies[8], R"({"ok":null})");
  EXPECT_EQ(replies[9], R"({"ok":true})");
  // The rescue goes below the data folder given to the program, not below the notebook; the
  // unencrypted body gets the ending .html.
  EXPECT_EQ(replies[10], R"({"ok":{"path":")" + data.str() +
                             R"(/rescue/notes/20240131T120000_n.html","stem":"20240131T120000_n"}})");
  // 1.0 is a JSON float, while the integer in call 9 was taken: a whole value is not enough, the
  // number must be written as an integer. Only the start of the message is compared.
  EXPECT_NE(replies[11].find("\"err\":\"invalid args `mtimeMs`"), std::string::npos) << replies[11];
  EXPECT_TRUE(fs::is_directory(tmp / "note" / "a" / "b"));
}

// A folder exists but cannot be read as text, so each attempt fails with an I/O error and the read
// goes through all its pauses. An absent path would answer null at once.
TEST(FileCommandsHeadless, OptionalReadOfAFolderWaitsBetweenAttempts) {
  TempDir data, tmp;
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, data.str());
  // A steady clock is not moved by changes to the system time, so the lower bound below holds.
  auto started = std::chrono::steady_clock::now();
  Json reply = Json::parse(
      program.call(json::dump(Json{{"id", 1}, {"cmd", "read_optional_text_file"}, {"args", {{"path", tmp.str()}}}})));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.value("err", ""), "read_optional_text_file 失敗 (" + tmp.str() + "): Is a directory (os error 21)");
  // 50 + 150 + 400 ms of pauses at least; no upper bound is asserted.
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace quillmar::folders
