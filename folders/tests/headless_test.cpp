// The real program in headless mode: a registered root opens its folders to the path
// commands, and unregistering closes them again.
#include "quillmar/testsupport/headless.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

// All calls go to one running program, and each depends on the roots that the calls before it left
// registered.
TEST(FolderCommandsHeadless, RegisteredRootsScopeOpenPath) {
  quillmar::testing::TempDir data, vault;
  std::filesystem::create_directories(vault / "Work" / "note");
  const std::string work = (vault / "Work").string(), note = (vault / "Work" / "note").string();
  struct Call {
    std::string cmd;
    Json args;
    std::string reply;  // the reply's "ok" or "err" member as JSON text
  };
  // The note is refused, opens once Work is registered, and is refused again after unregistering,
  // while the folder above the root stays closed throughout. The root is given with a trailing
  // slash and still covers its subfolder. Unregistering the same id twice answers ok both times.
  // One reply needs the `j` delimiter because its text contains `)"`, which would end a plain raw
  // string early.
  const Call calls[] = {
      {"open_path_in_explorer", {{"path", note}}, R"({"err":"Vault フォルダ外のパスは開けません"})"},
      {"register_notebook_root", {{"notebookId", "nb"}, {"rootPath", work + "/"}}, R"({"ok":null})"},
      {"open_path_in_explorer", {{"path", note}}, R"({"ok":null})"},
      {"open_path_in_explorer", {{"path", vault.str()}}, R"({"err":"Vault フォルダ外のパスは開けません"})"},
      {"unregister_notebook_root", {{"notebookId", "nb"}}, R"({"ok":null})"},
      {"unregister_notebook_root", {{"notebookId", "nb"}}, R"({"ok":null})"},
      {"open_path_in_explorer", {{"path", note}}, R"({"err":"Vault フォルダ外のパスは開けません"})"},
      {"register_notebook_root",
       {{"notebookId", "nb"}, {"rootPath", work + "/missing"}},
       R"j({"err":"ノートブックルートパス正規化エラー: No such file or directory (os error 2)"})j"},
      {"register_notebook_root",
       {{"rootPath", work}},
       R"({"err":"invalid args `notebookId` for command `register_notebook_root`: command register_notebook_root )"
       R"(missing required key notebookId"})"},
  };
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, data.str());
  int id = 0;
  for (const auto& c : calls) {
    Json reply = Json::parse(program.call(json::dump(Json{{"id", ++id}, {"cmd", c.cmd}, {"args", c.args}})));
    // With the id removed, the rest of the reply can be compared as exact text; no wildcards are
    // used here.
    reply.erase("id");
    EXPECT_EQ(json::dump(reply), c.reply) << c.cmd << " " << id;
  }
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace quillmar::folders
