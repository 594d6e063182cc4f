#include "quillmar/platform/tree_removal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// A tree to remove below `root`, and another notebook's folder outside it that links in
// the tree point at.
class TreeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "entry" / "sub" / "deeper");
    fs::create_directories(outside / "folder");
    for (int i = 0; i < 8; ++i) testing::write_file(outside / "folder" / ("f" + std::to_string(i)), "keep");
    testing::write_file(outside / "file", "keep");
    testing::write_file(root / "entry" / "a.txt", "a");
    testing::write_file(root / "entry" / "sub" / "b.txt", "b");
    testing::write_file(root / "entry" / "sub" / "deeper" / "c.txt", "c");
  }
  std::size_t outside_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  ConfinedDir open_root() const {
    auto d = ConfinedDir::open(root.string(), "", MissingFolders::kRefuse);
    EXPECT_TRUE(d.ok());
    return std::move(*d);
  }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
};

TEST_F(TreeRemovalTest, RemovesLinksPlantedAnywhereAsLinks) {
  fs::create_directory_symlink(outside / "folder", root / "entry" / "sub" / "to_folder");
  fs::create_directory_symlink(outside, root / "entry" / "deeper_link");
  fs::create_symlink(outside / "file", root / "entry" / "sub" / "deeper" / "to_file");
  fs::create_symlink(root / "missing", root / "entry" / "dangling");
  fs::create_directory_symlink(outside / "folder", root / "top_link");

  const ConfinedDir r = open_root();
  EXPECT_EQ(r.remove_tree("entry"), 0);
  EXPECT_EQ(r.remove_tree("top_link"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "entry")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "top_link")));
  EXPECT_EQ(outside_files(), 9u);
  EXPECT_EQ(r.remove_tree("entry"), ENOENT);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(r.remove_tree(bad), EINVAL) << bad;
}

TEST_F(TreeRemovalTest, PathFormLeavesTheTargetOfALinkAlone) {
  fs::create_directory_symlink(outside / "folder", root / "entry" / "to_folder");
  ASSERT_TRUE(remove_tree((root / "entry").string()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "entry")));
  fs::create_directory_symlink(outside / "folder", root / "link");
  ASSERT_TRUE(remove_tree((root / "link").string() + "/").ok());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(outside_files(), 9u);
  EXPECT_TRUE(remove_tree((root / "none").string()).IsNotFound());
}

// Another program swaps a folder of the tree for a link to the outside folder, over and
// over, while the tree is removed: nothing outside goes, whatever the moment.
TEST_F(TreeRemovalTest, AFolderSwappedForALinkDuringTheRemovalLeavesTheOutsideAlone) {
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path entry = root / ("round" + std::to_string(round));
    for (int s = 0; s < 4; ++s) {
      const fs::path sub = entry / ("sub" + std::to_string(s));
      fs::create_directories(sub);
      for (int i = 0; i < 16; ++i) testing::write_file(sub / ("x" + std::to_string(i)), "x");
    }
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      // Bounded: each name is swapped at most once per pass, and the passes stop with the removal.
      for (int pass = 0; pass < 200 && !done.load(); ++pass) {
        for (int s = 0; s < 4; ++s) {
          const fs::path sub = entry / ("sub" + std::to_string(s));
          std::error_code ec;
          fs::rename(
              sub, dir / ("moved" + std::to_string(round) + "_" + std::to_string(s) + "_" + std::to_string(pass)), ec);
          if (!ec) fs::create_directory_symlink(outside / "folder", sub, ec);
        }
      }
    });
    const ConfinedDir r = open_root();
    int err = r.remove_tree(entry.filename().string());
    done = true;
    swapper.join();
    // The swapper may have put a link in after the removal ended; that goes now too.
    if (fs::exists(fs::symlink_status(entry))) err = r.remove_tree(entry.filename().string());
    EXPECT_TRUE(err == 0 || err == ENOENT) << err;
    ASSERT_EQ(outside_files(), 9u) << "round " << round;
  }
}

}  // namespace
}  // namespace quillmar::os
