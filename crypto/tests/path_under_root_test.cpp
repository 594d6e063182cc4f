// Path containment compares whole components exactly: a name that differs in letter case
// is another folder on Linux, and a root is never a prefix of a longer name.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::crypto {
namespace {

namespace fs = std::filesystem;

TEST(PathUnderRoot, ExactComponentsOnly) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"/w/nb", "/w/nb/t/out.png", "t/out.png"},
      {"/w/nb", "/w/NB/t/out.png", std::nullopt},  // case variants
      {"/w/NB", "/w/nb/t", std::nullopt},
      {"/w/nb", "/W/nb/t", std::nullopt},
      {"/w/Nb", "/w/Nb/T", "T"},
      {"/a/b", "/a/bc", std::nullopt},  // a prefix that is not a component
      {"/a/b", "/a/bc/d", std::nullopt},
      {"/a/bc", "/a/b", std::nullopt},
      {"/a/b", "/a/b", ""},  // equal paths, with and without trailing and doubled "/"
      {"/a/b/", "/a/b", ""},
      {"/a/b", "/a//b///", ""},
      {"/a/b/", "/a/b/c/", "c"},
      {"//a//b", "/a/b/c//d", "c/d"},
      {"/a\\b", "/a/b/c", std::nullopt},  // a backslash is part of a name
      {"/a", "/a/b\\c", "b\\c"},
      {"/a/b", "/a/b/../c", std::nullopt},
      {"/a/b", "/a/b/./c", std::nullopt},
      {"/a/b", "/a", std::nullopt},
      {"a/b", "/a/b/c", std::nullopt},  // relative against absolute
      {"/a/b", "a/b/c", std::nullopt},
      {"a/b", "a/b/c", "c"},
      {"/", "/a", std::nullopt},  // no root to be under
      {"", "/a", std::nullopt},
      {"/a", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_under_root(c.root, c.path), c.relative) << c.root << " | " << c.path;
  EXPECT_FALSE(path_under_root("/a", std::string("/a/b\0c", 6)));
}

TEST(PathUnderRoot, CheckNotebookPathMakesNothingForACaseVariantOrThroughALink) {
  quillmar::testing::TempDir dir;
  fs::create_directories(dir / "W" / "nb");
  fs::create_directories(dir / "outside");
  quillmar::testing::write_file(dir / "W" / "nb" / ".notebookinfo", "{}");
  fs::create_directory_symlink(dir / "outside", dir / "W" / "nb" / "link");
  const std::string root = (dir / "W" / "nb").string();

  EXPECT_EQ(check_notebook_path(root, (dir / "W" / "NB" / "t").string()).error_text(), "not_under_notebook_root");
  EXPECT_EQ(check_notebook_path(root, root + "/link/t").error_text(), "not_under_notebook_root");
  EXPECT_FALSE(fs::exists(dir / "W" / "nb" / "t"));
  EXPECT_FALSE(fs::exists(dir / "W" / "NB"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  NotebookPathCheck made = check_notebook_path(root, root + "/t/a\\b");
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_EQ(made.path, root + "/t/a\\b");
  EXPECT_TRUE(fs::is_directory(dir / "W" / "nb" / "t" / "a\\b"));
}

}  // namespace
}  // namespace quillmar::crypto
