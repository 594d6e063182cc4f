// The folder-service commands through the real program in headless mode: the scope rules
// of the space commands, the answers' JSON shapes, and the import walk's progress events
// coming before its answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/platform/glob.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// One command of a script and the answer expected for it. run_calls sends cmd and args as one line
// of JSON and uses the call's position in the list as its id.
struct Call {
  std::string cmd;
  Json args;
  // Wildcards are live in this text, so a literal JSON bracket is written `\[`, and paths or
  // system error texts are passed through quoted() first.
  std::string reply;  // a wildcard pattern for the reply's "ok" or "err" member as JSON text
};

// Every reply of the script, without its id, matched in order; every output line is returned.
std::vector<std::string> run_calls(const std::vector<Call>& calls, const std::string& data_dir) {
  // The script is built in full and handed over in one run, one JSON object per line, with ids
  // counting from 0. A call can therefore rely on what the calls before it set up.
  std::string script;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    script += json::dump(Json{{"id", i}, {"cmd", calls[i].cmd}, {"args", calls[i].args}}) + "\n";
  }
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, script, data_dir);
  // EXPECT rather than ASSERT, so a bad exit code is recorded and the replies are still compared.
  EXPECT_EQ(run.exit_code, 0);
  std::map<std::size_t, std::string> replies;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text ended by a newline becomes a line. Anything after the last newline is neither
  // returned nor matched.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string& line = lines.emplace_back(run.out.substr(start, end - start));
    // Events start with another key. They stay in `lines` for the caller but are not taken for
    // replies.
    if (!line.starts_with(R"({"id":)")) continue;
    std::size_t comma = line.find(',');
    // `{"id":` is six characters, so the number runs from index 6 to the comma. The line
    // `{"id":3,"ok":null}` is stored under 3 as `{"ok":null}`.
    replies[std::stoul(line.substr(6, comma - 6))] = "{" + line.substr(comma + 1);
  }
  // Replies are looked up by id, so event lines between them do not shift the comparison. A call
  // that got no reply reads as an empty string, which fails against a pattern that starts with a
  // brace.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(os::glob_match(calls[i].reply, replies[i]))
        << calls[i].cmd << " " << json::dump(calls[i].args) << " answered " << replies[i];
  }
  return lines;
}

// `text` as a pattern that matches only itself.
std::string quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each character with a meaning in a pattern gets a backslash: `a[1]` becomes `a\[1\]`.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST(FolderServicesHeadless, SpaceCommandsFollowTheScopeRules) {
  TempDir data, dir;
  const fs::path vault = dir / "Vault";
  for (const char* d : {"Work/note", "Other"}) fs::create_directories(vault / d);
  // These five bytes are the only file content under Vault, which is why 5 is the expected size
  // for Work, for the link to it and later for the whole vault.
  quillmar::testing::write_file(vault / "Work" / "note" / "a.txt", "12345");
  // The link lies outside Vault but leads to the registered root. Its size is answered like that
  // of Work, so scope depends on where a path leads, not on how it is spelled.
  fs::create_directory_symlink(vault / "Work", dir / "WorkLink");
  const std::string v = vault.string(), work = v + "/Work", note = work + "/note", other = v + "/Other";
  // Free space varies from machine to machine, so the pattern asks only for a leading digit.
  const std::string number = R"({"ok":[0-9]*})", missing_path = v + "/missing";
  const std::string unresolved = R"({"err":"パス解決失敗: )" + quoted(os::error_text(ENOENT)) + R"("})";
  const std::string no_space = R"({"err":"Vault フォルダ外のパスの空き容量は取得できません"})";
  const std::string no_size = R"({"err":"Vault フォルダ外のパスのサイズは取得できません"})";
  auto space = [](const std::string& p) { return Json{{"path", p}}; };
  // The order matters: the first call must run before the root is registered, the others after.
  // With only Work registered, the two commands draw their scope differently. Free space is
  // answered for Vault and Work/note but refused for Other, while folder size is answered for Work
  // and Other but refused for Vault itself. A missing path fails at resolving, before free space
  // gets to its scope refusal.
  const std::vector<Call> calls = {
      {"get_free_disk_space", space(other), number},  // nothing registered: any path
      {"register_notebook_root", {{"notebookId", "nb"}, {"rootPath", work}}, R"({"ok":null})"},
      {"get_free_disk_space", space(v), number},
      {"get_free_disk_space", space(note), number},
      {"get_free_disk_space", space(other), no_space},
      {"get_free_disk_space", space(missing_path), unresolved},
      {"get_folder_size", space(work), R"({"ok":5})"},
      {"get_folder_size", space((dir / "WorkLink").string()), R"({"ok":5})"},
      {"get_folder_size", space(other), R"({"ok":0})"},
      {"get_folder_size", space(v), no_size},
      {"get_folder_size", space(dir.str()), no_size},
      {"get_folder_size", space(missing_path), unresolved},
      {"get_folder_mtime", space(note), R"({"ok":"[1-9]*"})"},
      {"get_folder_mtime", space(missing_path), R"({"err":")" + quoted(os::error_text(ENOENT)) + R"("})"},
      {"check_path_type", space(note), R"({"ok":{"is_dir":true}})"},
      {"check_path_type", space((dir / "WorkLink").string()), R"({"ok":{"is_dir":true}})"},
      {"check_path_type", space(note + "/a.txt"), R"({"ok":{"is_dir":false}})"},
      {"check_path_type", space(missing_path),
       R"({"err":"パス情報取得エラー: )" + quoted(os::error_text(ENOENT)) + R"("})"},
      {"scan_resources_shallow",
       {{"noteFolderPath", missing_path}},
       R"({"ok":{"entries":\[\],"truncated":false,"failedPaths":\[\]}})"},
      {"scan_resources_deep", {{"noteFolderPath", note}}, R"({"ok":{"entries":\[{"kind":"file"*"size":"5 B"}\]*)"},
      {"scan_data_dir_deep",
       {{"dataDirPath", note}, {"notebookPath", work}},
       R"({"ok":{"files":\[{"path":")" + quoted(note) +
           R"(/a.txt","size":5}\],"truncated":false,"failedPaths":\[\]}})"},
      {"watch_notebook_dir",
       {{"notebookId", "nb"}, {"dirPath", missing_path}},
       R"({"err":"監視対象フォルダが存在しません: )" + quoted(missing_path) + R"("})"},
      {"watch_notebook_dir", {{"notebookId", "nb"}, {"dirPath", work}}, R"({"ok":null})"},
      {"unwatch_notebook_dir", Json::object(), R"({"ok":null})"},
      {"mark_notes_db_written", Json::object(), R"({"ok":null})"},
  };
  run_calls(calls, data.str());
  // Nothing registered: any folder (an asynchronous command, so in a script of its own).
  run_calls({{"get_folder_size", space(v), R"({"ok":5})"}}, data.str());
}

TEST(FolderServicesHeadless, ImportProgressComesBeforeTheAnswer) {
  TempDir data, dir;
  fs::create_directories(dir / "Empty");
  fs::create_directories(dir / "Trip" / "sub");
  // Three files one level below Trip, so both the count and the relative paths depend on the walk
  // going into subfolders.
  for (int i = 0; i < 3; ++i) quillmar::testing::write_file(dir / "Trip" / "sub" / std::to_string(i), "x");
  const std::vector<Call> calls = {
      {"resolve_folder_with_structure",
       {{"folderPath", (dir / "Empty").string()}},
       R"({"ok":\[{"absolute_path":")" + quoted((dir / "Empty").string()) +
           R"(","relative_path":"Empty","is_dir":true}\]})"},
  };
  auto lines = run_calls(calls, data.str());
  // This has to stop the test, because with fewer than two lines the unsigned index below would
  // wrap around.
  ASSERT_GE(lines.size(), 2u);
  // The last line is the reply, so the one before it is the final progress event. Even a folder
  // without files gets one, with a count of 0.
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"folder_scan_progress","window":"*","payload":{"files_found":0}})");

  // The refused call comes first and the real walk second, so every event in the output belongs to
  // the walk. Its reply pattern looks for one entry anywhere in the list and does not fix the
  // order of entries.
  const std::vector<Call> walk = {
      {"resolve_folder_with_structure",
       {{"folderPath", (dir / "Trip" / "sub" / "0").string()}},
       R"({"err":"指定されたパスはフォルダではありません"})"},
      {"resolve_folder_with_structure",
       {{"folderPath", (dir / "Trip").string()}},
       R"({"ok":\[*"relative_path":"Trip/sub/2"*\]})"},
  };
  lines = run_calls(walk, data.str());
  ASSERT_GE(lines.size(), 3u);
  // A path that is a file is refused before any progress is sent, so its reply is the very first
  // line.
  EXPECT_EQ(lines[0], R"({"id":0,"err":"指定されたパスはフォルダではありません"})");
  // The count covers files only: Trip and sub are walked too but do not raise it above 3.
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"folder_scan_progress","window":"*","payload":{"files_found":3}})");
  // Everything between the first reply and the last must be progress. How many events there are is
  // left open, and the bound `i + 1` keeps the final reply out.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(R"({"event":"folder_scan_progress")")) << lines[i];
}

}  // namespace
}  // namespace quillmar::folders
