// Notebook info files: creation on real folders (every outcome, the race of two creators,
// the command's window rule through the real program) and the merge for staging copies.
#include "quillmar/folders/notebookinfo_create.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <latch>
#include <thread>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// Names in the folder that start like our temporary files.
int temp_files(const fs::path& folder) {
  int n = 0;
  // With an error code, a folder that cannot be opened counts as 0 instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".notebookinfo.n1tmp-")) ++n;
  }
  return n;
}

// Runs one creation and gives its outcome as the status text that the command answers with, so
// expected values can be written as words.
std::string create(const std::string& vault, const std::string& name, const std::string& text) {
  return notebookinfo_status_text(create_notebookinfo_file(vault, name, text));
}

TEST(NotebookInfoCreate, OutcomesOnRealFolders) {
  TempDir vault, elsewhere;
  for (const char* d : {"Book", "a..b", "with space", "Full"}) fs::create_directories(vault / d);
  quillmar::testing::write_file(vault / "Full" / ".notebookinfo", "{\"keep\":1}");
  // The link leads to a real folder outside the vault. Creation must refuse it, and `elsewhere` is
  // checked at the end to be still empty.
  fs::create_directory_symlink(elsewhere.path(), vault / "Linked");
  quillmar::testing::write_file(vault / "AFile", "x");
  // Kept for comparison afterwards. An unchanged inode and time show that the file was not
  // replaced, which equal text alone would not prove.
  auto full_before = os::stat_path((vault / "Full" / ".notebookinfo").string());
  ASSERT_TRUE(full_before.ok());
  const std::string v = vault.str();
  struct Case {
    std::string vault, name, want;
  };
  // Dots inside a name are allowed, a leading dot is not. A missing notebook folder answers
  // folder_missing, but a missing vault answers invalid_path. The vault path through `..` leads
  // back to the same folder and is refused all the same. Strings with a zero byte are built with
  // an explicit length, because otherwise they would end at that byte.
  const Case cases[] = {
      {v, "Book", "created"},
      {v, "a..b", "created"},
      {v, "with space", "created"},
      {v, "Full", "already_exists"},
      {v, "Missing", "folder_missing"},
      {v, "Linked", "invalid_path"},
      {v, "AFile", "invalid_path"},
      {v, "", "invalid_path"},
      {v, ".hidden", "invalid_path"},
      {v, "a/b", "invalid_path"},
      {v, "a\\b", "invalid_path"},
      {v, "a:b", "invalid_path"},
      {v, std::string("a\0b", 3), "invalid_path"},
      {"relative/vault", "Book", "invalid_path"},
      {v + "/../" + fs::path(v).filename().string(), "Book", "invalid_path"},
      {v + "/nowhere", "Book", "invalid_path"},
      {v + std::string("\0x", 2), "Book", "invalid_path"},
  };
  // Book is created by the first case only. The later cases that name it have a bad vault path and
  // must fail before they reach the existing file.
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.vault, c.name, "{\"id\":\"n\"}"), c.want) << c.name;
  }
  EXPECT_EQ(quillmar::testing::read_file(vault / "Book" / ".notebookinfo"), "{\"id\":\"n\"}");
  EXPECT_EQ(quillmar::testing::read_file(vault / "Full" / ".notebookinfo"), "{\"keep\":1}");
  auto full_after = os::stat_path((vault / "Full" / ".notebookinfo").string());
  ASSERT_TRUE(full_after.ok());
  EXPECT_EQ(full_after->mtime_nanos, full_before->mtime_nanos);
  EXPECT_EQ(full_after->ino, full_before->ino);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  for (const char* d : {"Book", "a..b", "with space", "Full"}) EXPECT_EQ(temp_files(vault / d), 0) << d;
}

TEST(NotebookInfoCreate, EmptyTextMakesAnEmptyFile) {
  TempDir vault;
  fs::create_directories(vault / "Book");
  // Empty text is valid content and not a missing argument.
  EXPECT_EQ(create(vault.str(), "Book", ""), "created");
  EXPECT_EQ(fs::file_size(vault / "Book" / ".notebookinfo"), 0u);
}

TEST(NotebookInfoCreate, FailedRenameAnswersByErrorClassAndLeavesNoTemporary) {
  struct Case {
    int err;
    const char* want;
  };
  const Case cases[] = {{EEXIST, "already_exists"}, {ENOENT, "folder_missing"}, {EIO, "io_error"}};
  for (const Case& c : cases) {
    // A fresh vault for each error, so nothing left by one case can decide the next.
    TempDir vault;
    fs::create_directories(vault / "Book");
    // The named step fails with the chosen error number, which reaches outcomes that a plain setup
    // cannot produce on demand. Here the folder does exist, and ENOENT still has to answer
    // folder_missing.
    os::arm_fault_errno("notebookinfo.rename", c.err);
    EXPECT_EQ(create(vault.str(), "Book", "{}"), c.want);
    // Faults stay armed beyond this call, so they are cleared before the next case or test.
    os::disarm_all_faults();
    // Neither the final file nor a temporary one may remain after the failed rename.
    EXPECT_TRUE(fs::is_empty(vault / "Book")) << c.want;
  }
}

TEST(NotebookInfoCreate, TwoConcurrentCreatorsOneWins) {
  TempDir vault;
  fs::create_directories(vault / "Book");
  // Each thread waits until both have arrived, so the two creations start as close together as
  // possible.
  std::latch start(2);
  std::string answers[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is copied because the loop goes on changing it. Each thread writes only its own slot of
    // `answers`, and the slots are read after the joins, so no lock is needed.
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      answers[i] = create(vault.str(), "Book", i == 0 ? "first" : "second");
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win. Sorting puts `already_exists` before `created` whichever it was.
  std::sort(std::begin(answers), std::end(answers));
  EXPECT_EQ(answers[0], "already_exists");
  EXPECT_EQ(answers[1], "created");
  const std::string stored = quillmar::testing::read_file(vault / "Book" / ".notebookinfo");
  // The file holds one creator's whole text, never a mixture of the two.
  EXPECT_TRUE(stored == "first" || stored == "second") << stored;
  EXPECT_EQ(temp_files(vault / "Book"), 0);
}

// The real program: the window rule comes before the arguments, and the answer is a
// status string, never an error.
TEST(NotebookInfoCreate, CommandThroughTheRealProgram) {
  TempDir data, vault;
  fs::create_directories(vault / "Book");
  const std::string v = vault.str();
  struct Call {
    std::string window;
    Json args;
    std::string reply;
  };
  // The first two calls have an empty vault path and no arguments at all, yet both answer
  // not_main, which shows that the window is checked first. From the main window, a bad folder
  // name is still an ok reply with a status. Only an absent argument gives an err reply.
  const Call calls[] = {
      {"note-1", {{"vaultPath", ""}, {"folderName", "Book"}, {"text", "x"}}, R"({"ok":"not_main"})"},
      {"compact", Json::object(), R"({"ok":"not_main"})"},
      {"main", {{"vaultPath", v}, {"folderName", "Book"}, {"text", "{\"a\":1}"}}, R"({"ok":"created"})"},
      {"main", {{"vaultPath", v}, {"folderName", "Book"}, {"text", "{}"}}, R"({"ok":"already_exists"})"},
      {"main", {{"vaultPath", v}, {"folderName", ".x"}, {"text", "{}"}}, R"({"ok":"invalid_path"})"},
      {"main",
       {{"vaultPath", v}, {"folderName", "Book"}},
       R"({"err":"invalid args `text` for command `notebookinfo_create_new`: command notebookinfo_create_new )"
       R"(missing required key text"})"},
  };
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, data.str());
  int id = 0;
  for (const auto& c : calls) {
    Json reply = Json::parse(program.call(
        json::dump(Json{{"id", ++id}, {"window", c.window}, {"cmd", "notebookinfo_create_new"}, {"args", c.args}})));
    // The id differs from call to call, so it is dropped before the exact comparison.
    reply.erase("id");
    EXPECT_EQ(json::dump(reply), c.reply) << id;
  }
  EXPECT_EQ(program.finish(), 0);
  // The text of the first creation: the second call was told already_exists and changed nothing.
  EXPECT_EQ(quillmar::testing::read_file(vault / "Book" / ".notebookinfo"), "{\"a\":1}");
}

// A table of merges, each compared with the exact text, so layout and key order are checked along
// with the values.
TEST(NotebookInfoPreserve, MergesAgainstGoldenText) {
  const std::map<std::string, Json> none;
  struct Case {
    const char* name;
    // An absent text is different from one that is present but unusable; the cases cover both.
    std::optional<std::string> primary, fallback;
    std::map<std::string, Json> set;
    std::vector<std::string> remove;
    std::string want;  // the text, or the error
  };
  // The primary is used when it is a JSON object, otherwise the fallback, and if neither is one
  // the merge fails. Removal runs before setting, so `id` is dropped and then comes back as `new`,
  // and removing an absent key does no harm. The number 18446744073709551615 is the largest
  // unsigned 64-bit value and would lose digits as a double. Output is indented by two spaces,
  // while empty arrays and objects stay on one line.
  const Case cases[] = {
      {"keys sorted at every level",
       R"({"b":1,"a":{"d":true,"c":null}})",
       std::nullopt,
       none,
       {},
       "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}"},
      {"an array primary gives way to the fallback",
       "[1]",
       R"({"x":[1,"é",{}],"y":[]})",
       none,
       {},
       "{\n  \"x\": [\n    1,\n    \"é\",\n    {}\n  ],\n  \"y\": []\n}"},
      {"removed, then set; a key both removed and set ends up set",
       R"({"id":"old","keep":2,"gone":3})",
       std::nullopt,
       {{"id", "new"}, {"big", Json(std::uint64_t{18446744073709551615u})}},
       {"gone", "id", "absent"},
       "{\n  \"big\": 18446744073709551615,\n  \"id\": \"new\",\n  \"keep\": 2\n}"},
      {"escapes and numbers kept",
       R"({"t":"a\"b\\c\u0001","n":-7,"f":1.5})",
       std::nullopt,
       none,
       {},
       "{\n  \"f\": 1.5,\n  \"n\": -7,\n  \"t\": \"a\\\"b\\\\c\\u0001\"\n}"},
      {"an empty object", "{}", std::nullopt, none, {}, "{}"},
      {"invalid primary, absent fallback", "{", std::nullopt, none, {}, "source_notebookinfo_unreadable"},
      {"both absent", std::nullopt, std::nullopt, none, {}, "source_notebookinfo_unreadable"},
      {"scalars only", "\"text\"", "null", none, {}, "source_notebookinfo_unreadable"},
  };
  for (const Case& c : cases) {
    auto got = read_notebookinfo_for_preserve(c.primary, c.fallback, c.set, c.remove);
    // The same column holds either the merged text or the error message, so one comparison serves
    // both.
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::folders
