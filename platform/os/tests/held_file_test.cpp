#include "quillmar/platform/held_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "quillmar/platform/paths.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// What was opened stays what is read, wherever its name leads afterwards.
TEST(HeldFile, ReadsAndDescribesWhatWasOpenedNotWhatTheNameLeadsToLater) {
  TempDir t;
  write_file(t / "a.txt", "first");
  write_file(t / "b.txt", "second");
  auto held = HeldFile::open((t / "a.txt").string());
  ASSERT_TRUE(held.ok());
  fs::rename(t / "b.txt", t / "a.txt");  // the name now stands for another file
  std::string got;
  EXPECT_EQ(held->read(100, [&](std::string_view p) { got.append(p); }), 0);
  EXPECT_EQ(got, "first");
  EXPECT_EQ(held->stat()->size, 5u);
  EXPECT_TRUE(held->where().status().IsNotFound());  // it has no name left
  // The bound, a folder and something not a regular file.
  write_file(t / "c.txt", "123456");
  EXPECT_EQ(HeldFile::open((t / "c.txt").string())->read(5, [](std::string_view) {}), EFBIG);
  EXPECT_EQ(HeldFile::open(t.str())->read(5, [](std::string_view) {}), EISDIR);
  EXPECT_EQ(HeldFile::open("/dev/null")->read(5, [](std::string_view) {}), EINVAL);
  EXPECT_EQ(HeldFile::open((t / "none").string()).error(), ENOENT);
}

// A tree removed below an open folder takes links as names: what they lead to stays.
TEST(HeldFile, RemovingATreeNeverFollowsALink) {
  TempDir t;
  fs::create_directories(t / "tree" / "a" / "b");
  fs::create_directories(t / "outside" / "keep");
  write_file(t / "outside" / "keep" / "f", "kept");
  write_file(t / "tree" / "a" / "b" / "f", "x");
  fs::create_directory_symlink(t / "outside", t / "tree" / "a" / "way-out");
  fs::create_symlink(t / "outside" / "keep" / "f", t / "tree" / "link-to-file");
  auto dir = ConfinedDir::open(t.str(), "", MissingFolders::kRefuse);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->remove_tree("tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
  EXPECT_EQ(read_file(t / "outside" / "keep" / "f"), "kept");
  EXPECT_EQ(dir->remove_tree("tree"), ENOENT);
  EXPECT_EQ(dir->remove_tree("../outside"), EINVAL);
  EXPECT_EQ(where_is(*dir).value(), canonicalize(t.str()).value());
}

}  // namespace
}  // namespace quillmar::os
