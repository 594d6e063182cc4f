// Content tags, the capped read shared by the index and preference files, and the
// folder argument checks.
#include "quillmar/indexfiles/tagged_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/indexfiles/folder_arg.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Pins the text of content tags, the outcomes of the size-limited reads, and the checks on
// notebook and vault folder arguments. A tag is the byte count in decimal, a dash and 16 hex
// digits, so equal content gives equal tags. A missing file is a successful read without bytes,
// whereas a file that is too large or not a regular file gives an error built from the caller's
// prefix, here "k". The folder checks judge the path text first, then what is on disk.
TEST(ContentTag, KnownValues) {
  EXPECT_EQ(content_tag(""), "0-cbf29ce484222325");
  EXPECT_EQ(content_tag("abc"), "3-e71fa2190541574b");
  EXPECT_EQ(content_tag("{}"), "2-08f44b07b5901a25");     // leading zero of the hash kept
  EXPECT_EQ(content_tag("\xc3\xa9").substr(0, 2), "2-");  // bytes, not characters
}

TEST(ReadTaggedFile, Outcomes) {
  TempDir dir;
  const std::uint64_t limit = 16;
  write_file(dir / "empty", "");
  // The limit is inclusive: 16 bytes are read and 17 are refused.
  write_file(dir / "exact", std::string(limit, 'x'));
  write_file(dir / "over", std::string(limit + 1, 'x'));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");

  auto missing = read_tagged_file((dir / "missing").string(), limit, "k");
  ASSERT_TRUE(missing.ok());
  // Absent bytes with an empty tag mean no file. An empty file has bytes, though none in number,
  // and a tag starting with "0-", so callers can tell the two apart.
  EXPECT_FALSE(missing->bytes);
  EXPECT_EQ(missing->tag, "");

  auto empty = read_tagged_file((dir / "empty").string(), limit, "k");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->tag, "0-cbf29ce484222325");

  // Links are followed, so this reads the 16 bytes of "exact".
  auto exact = read_tagged_file((dir / "link").string(), limit, "k");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->bytes->size(), limit);

  // Because the target is what counts, a link to nothing reads as a missing file and not as an
  // error.
  EXPECT_FALSE(read_tagged_file((dir / "dangling").string(), limit, "k")->bytes);
  EXPECT_EQ(read_tagged_file((dir / "over").string(), limit, "k").status().message(), "k_too_large");
  EXPECT_EQ(read_tagged_file((dir / "folder").string(), limit, "k").status().message(), "k_not_a_file");
  // A path through a regular file cannot be examined: ENOTDIR counts as missing.
  EXPECT_FALSE(read_tagged_file((dir / "empty" / "x").string(), limit, "k")->bytes);

  // The untagged read has the same outcomes, bytes and errors alike.
  for (const char* name : {"missing", "empty", "link", "dangling", "over", "folder", "empty/x"}) {
    const std::string path = (dir / name).string();
    auto tagged = read_tagged_file(path, limit, "k");
    auto plain = read_capped_file(path, limit, "k");
    // This has to stop the test on a mismatch, because the branches below take the value or the
    // error of both results on the strength of plain.ok() alone.
    ASSERT_EQ(plain.ok(), tagged.ok()) << name;
    if (plain.ok()) {
      EXPECT_EQ(*plain, tagged->bytes) << name;
    } else {
      EXPECT_EQ(plain.status().message(), tagged.status().message()) << name;
    }
  }
}

TEST(FolderArg, NotebookPathChecks) {
  TempDir dir;
  fs::create_directories(dir / "nb");
  write_file(dir / "nb" / ".notebookinfo", "{}");
  fs::create_directories(dir / "plain");
  // Here .notebookinfo is a folder, and the path is still accepted: the check asks only that
  // something of that name exists.
  fs::create_directories(dir / "dirinfo" / ".notebookinfo");
  write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "nb", dir / "nblink");
  const std::string root = dir.str();

  struct Case {
    std::string path;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {"", "invalid_notebook_path"},
      {"   ", "invalid_notebook_path"},
      {"nb", "invalid_notebook_path"},
      {" " + root + "/nb", "invalid_notebook_path"},
      {root + "/plain/../nb", "invalid_notebook_path"},
      {root + "/nb/..", "invalid_notebook_path"},
      {root + "/nb" + std::string(1, '\0') + "/x", "invalid_notebook_path"},
      {root + "/missing", "notebook_path_not_found"},
      {root + "/file", "notebook_path_not_dir"},
      {root + "/plain", "not_a_notebook_root"},
      {root + "/dirinfo", nullptr},
      {root + "/./nb", nullptr},
      {root + "/nb/", nullptr},
      {root + "/nblink", nullptr},
  };
  // The text rules hold even where the disk would agree: "/plain/../nb" leads to a real notebook
  // but is refused for its "..". A leading space is not trimmed away, so that path is refused too.
  for (const auto& c : cases) {
    auto r = validate_notebook_path(c.path);
    if (c.expected == nullptr) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.status().message();
      // A "./" part, a trailing slash and a link all stay in the result, so different accepted
      // texts can name the same folder.
      EXPECT_EQ(*r, c.path);  // returned unchanged
    } else {
      EXPECT_EQ(r.ok() ? "accepted" : r.status().message(), c.expected) << c.path;
    }
  }
}

TEST(FolderArg, VaultPathChecks) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(validate_vault_path("  ").status().message(), "invalid_vault_path");
  EXPECT_EQ(validate_vault_path("rel/vault").status().message(), "invalid_vault_path");
  // Neither a nor b exists, yet the answer is invalid and not "not found", because the text is
  // checked before the disk.
  EXPECT_EQ(validate_vault_path(dir.str() + "/a/../b").status().message(), "invalid_vault_path");
  EXPECT_EQ(validate_vault_path(dir.str() + "/missing").status().message(), "vault_path_not_found");
  EXPECT_EQ(validate_vault_path(dir.str() + "/file").status().message(), "vault_path_not_dir");
  EXPECT_TRUE(validate_vault_path(dir.str()).ok());  // no .notebookinfo needed
}

}  // namespace
}  // namespace quillmar::indexfiles
