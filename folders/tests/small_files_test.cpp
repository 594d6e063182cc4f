// The small note-folder file commands on real folders: confinement of created folders to a
// base, the retry rule of optional text reads, and the removal of one empty resource folder.
#include "quillmar/folders/small_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using std::chrono::milliseconds;

// The check works on the text of the paths; none of these folders is created. Empty and "."
// components are skipped, so "/n//alpha/./x" is inside "/n/alpha/". Case counts, and "/n/alpha2"
// is outside despite the shared prefix. A ".." is refused even in "/n/alpha/x/..", which would
// still end inside the base.
TEST(CreateDirs, InsideByComponents) {
  struct Case {
    const char* base;
    const char* dir;
    bool inside;
  };
  const Case cases[] = {
      {"/n/alpha", "/n/alpha", true},          {"/n/alpha", "/n/alpha/x/y", true},
      {"/n/alpha/", "/n//alpha/./x", true},    {"/n/./alpha", "/n/alpha/x", true},
      {"/n/alpha", "/n/alpha2", false},        {"/n/alpha", "/n/Alpha/x", false},
      {"/n/alpha", "/n/alpha/../beta", false}, {"/n/alpha", "/n/alpha/x/..", false},
      {"/n/alpha", "n/alpha/x", false},        {"/n/alpha", "/n", false},
      {"/n/alpha", "/n/alpha\\x", false},  // "alpha\x" is one name, a sibling of alpha
      {"/n\\alpha", "/n/alpha/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.base, c.dir), c.inside) << c.base << " " << c.dir;
}

TEST(CreateDirs, FirstFailureStopsAndEarlierFoldersStay) {
  TempDir tmp;
  // Not created beforehand: the first accepted folder brings its missing parents, the base
  // included, into being.
  const std::string base = (tmp / "note").string();
  const std::string a = base + "/a/b", outside = tmp.str() + "/other", c = base + "/c";
  // The list is worked in order: the first folder is made, the second refused, and the third never
  // reached although it is valid. Nothing is rolled back.
  Status s = create_dirs_inside(base, {a, outside, c});
  EXPECT_EQ(s.message(), "不正なパス（base の外）: " + outside);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(c));

  // Step by step this climbs from "a" to the base, then to the temporary folder, and would end at
  // "escape" beside the base. The folder "a" exists by now, so the system itself would not stop
  // that path.
  EXPECT_EQ(create_dirs_inside(base, {base + "/a/../../escape"}).message(),
            "不正なパス（base の外）: " + base + "/a/../../escape");
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  write_file(base + "/file", "x");
  // This path passes the check against the base, so the error comes from the system: a file stands
  // where a parent folder is needed.
  EXPECT_EQ(create_dirs_inside(base, {base + "/file/x"}).message(),
            "ディレクトリ作成エラー (" + base + "/file/x): Not a directory (os error 20)");
  EXPECT_TRUE(create_dirs_inside(base, {a, a}).ok());  // an existing folder counts as created
}

// Reads through the real one-shot read, recording the pauses asked for.
struct Recorded {
  // Grows over every run of the same object, so an empty list at the end covers all of its reads.
  std::vector<milliseconds> pauses;
  Result<std::optional<std::string>> run(const std::string& path) {
    // The pause callback only notes the duration, so the test never really waits.
    return read_with_retries(
        path, [&] { return read_text_once(path); }, [&](milliseconds d) { pauses.push_back(d); });
  }
};

TEST(ReadOptionalText, OutcomesAndRetries) {
  TempDir tmp;
  write_file(tmp / "text", "\xEF\xBB\xBFline\r\n");
  write_file(tmp / "empty", "");
  // The byte 0xFF cannot occur in UTF-8.
  write_file(tmp / "bad", "ok\xFF");
  {
    Recorded r;
    auto got = r.run((tmp / "text").string());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(**got, "\xEF\xBB\xBFline\r\n");  // byte-order mark and CR kept
    // An empty file gives a value holding "", unlike a missing file, which gives no value.
    EXPECT_EQ(**r.run((tmp / "empty").string()), "");
    EXPECT_TRUE(r.pauses.empty());
  }
  // "text/inner" goes through a file as if it were a folder. That counts as absent, just like a
  // missing parent, and is neither an error nor retried.
  for (const char* missing : {"missing", "missing/inner", "text/inner"}) {
    Recorded r;
    auto got = r.run((tmp / missing).string());
    ASSERT_TRUE(got.ok()) << missing;
    EXPECT_FALSE(got->has_value()) << missing;
    EXPECT_TRUE(r.pauses.empty()) << missing;
  }
  {
    Recorded r;
    EXPECT_EQ(r.run((tmp / "bad").string()).status().message(), "invalid_data: not utf-8");
    // Bad bytes would not change on another read, so this failure is final at once.
    EXPECT_TRUE(r.pauses.empty());
  }
  {
    // A folder fails every read with EISDIR, which may pass, so all four attempts run.
    Recorded r;
    EXPECT_EQ(r.run(tmp.str()).status().message(),
              "read_optional_text_file 失敗 (" + tmp.str() + "): Is a directory (os error 21)");
    // Three pauses lie between four attempts; none follows the last failure.
    EXPECT_EQ(r.pauses, (std::vector<milliseconds>{milliseconds(50), milliseconds(150), milliseconds(400)}));
  }
}

TEST(ReadOptionalText, APassingFailureIsRetried) {
  int calls = 0;
  std::vector<milliseconds> pauses;
  auto got = read_with_retries(
      "p",
      [&]() -> Result<std::optional<std::string>> {
        // Calls 1 and 2 fail and call 3 succeeds, so the pauses are 50 and 150 ms and the 400 ms
        // one is never asked for.
        if (++calls < 3) return Status::IoError("busy");
        return std::optional<std::string>("done");
      },
      [&](milliseconds d) { pauses.push_back(d); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "done");
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(50), milliseconds(150)}));
}

TEST(DeleteResourceFolder, OnlyOneEmptyFolderIsEverRemoved) {
  TempDir tmp;
  const std::string note = tmp.str();
  fs::create_directories(tmp / "plain");
  fs::create_directories(tmp / "parent" / "inner");
  fs::create_directories(tmp / "full");
  write_file(tmp / "full" / ".hidden", "x");
  write_file(tmp / "file", "x");
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  const std::string not_dir = "指定されたパスはディレクトリではありません";

  // A folder that is already gone counts as removed.
  EXPECT_TRUE(remove_empty_resource_folder(note, std::nullopt, "missing").ok());
  // The hidden file counts as content.
  EXPECT_EQ(remove_empty_resource_folder(note, std::nullopt, "full").message(),
            "フォルダ内に1個のファイル/フォルダが残っています。空にしてから削除してください");
  EXPECT_TRUE(fs::exists(tmp / "full" / ".hidden"));
  EXPECT_EQ(remove_empty_resource_folder(note, std::nullopt, "file").message(), not_dir);
  // The link's target is an empty folder, so following the link would have allowed a removal. The
  // link itself is judged instead.
  EXPECT_EQ(remove_empty_resource_folder(note, std::nullopt, "link").message(), not_dir);
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  // "../plain" names a real, empty folder, so only the ".." in the name can be the reason for this
  // refusal.
  EXPECT_EQ(remove_empty_resource_folder(note + "/parent", std::nullopt, "../plain").message(), not_dir);
  // The middle argument is held to the same rule. A merely missing folder would have given
  // success, so the refusal does not come from absence.
  EXPECT_EQ(remove_empty_resource_folder(note, std::string(".."), "plain").message(), not_dir);
  EXPECT_TRUE(fs::exists(tmp / "plain"));

  // An empty subfolder is content as well; the removal is not recursive.
  EXPECT_EQ(remove_empty_resource_folder(note, std::nullopt, "parent").message(),
            "フォルダ内に1個のファイル/フォルダが残っています。空にしてから削除してください");
  // The optional folder is placed between the note folder and the name. Only "inner" goes;
  // "parent" stays, though it is now empty.
  EXPECT_TRUE(remove_empty_resource_folder(note, std::string("parent"), "inner").ok());
  EXPECT_FALSE(fs::exists(tmp / "parent" / "inner"));
  EXPECT_TRUE(fs::exists(tmp / "parent"));
  // The same folder that was refused through ".." above is removed when named directly.
  EXPECT_TRUE(remove_empty_resource_folder(note, std::nullopt, "plain").ok());
  EXPECT_FALSE(fs::exists(tmp / "plain"));
}

}  // namespace
}  // namespace quillmar::folders
