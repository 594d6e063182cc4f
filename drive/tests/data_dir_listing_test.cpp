/*
 * Checks the one-pass listing of a note folder against real temporary directories: which entries,
 * shard folders, files and times it records, and how lookups answer from it. Injected faults make
 * single folders unreadable, and the lookups must then go to the disk instead of reporting a file
 * as absent. Each test builds its tree first, since the listing is a snapshot taken by the call.
 */
#include "quillmar/drive/data_dir_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "drive_fixture.h"
#include "quillmar/platform/faults.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class Listing : public ::testing::Test {
 protected:
  // Armed faults are not part of the fixture object, so one left over would strike the next test.
  void TearDown() override { os::disarm_all_faults(); }
  TempDir dir;
  std::string root() const { return (dir / "note").string(); }
};

// A shard folder needs the lower-case prefix, then digits to the end of the name, and must lie
// directly in the root. "res_12" shows that the number needs no padding.
TEST_F(Listing, ShardFoldersOnlyResDigitsDirectlyInTheRoot) {
  for (const char* d : {"res_0001", "res_12", "res_", "RES_0003", "res_1a", "sub/res_0002", "res_99999999999"}) {
    fs::create_directories(dir / "note" / d);
  }
  put(dir / "note/res_0001/A.enc");
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  std::vector<std::pair<std::uint32_t, std::string>> shards;
  for (const auto& s : l.shard_dirs) shards.emplace_back(s.number, fs::path(s.path).filename().string());
  // Directory order is not fixed, so the pairs are sorted before they are compared.
  std::sort(shards.begin(), shards.end());
  // 99999999999 does not fit in 32 bits; the folder still counts as a shard, with the number 0.
  EXPECT_EQ(shards, (std::vector<std::pair<std::uint32_t, std::string>>{
                        {0, "res_99999999999"}, {1, "res_0001"}, {12, "res_12"}}));
  EXPECT_TRUE(l.failed_dirs.empty());
  // Keys of entries are lower-cased relative paths, while folder_files and file_paths keep the
  // spelling on disk.
  EXPECT_TRUE(l.entries.contains("res_0001/a.enc"));
  EXPECT_TRUE(l.entries.contains("res_0003"));  // RES_0003 lower-cased, but no shard
  EXPECT_EQ(l.folder_files.at("res_0001"), std::vector<std::string>{"A.enc"});
  EXPECT_EQ(l.file_paths.at("A.enc"), root() + "/res_0001/A.enc");
}

TEST_F(Listing, DepthLimitAndLinks) {
  fs::path ten = dir / "note";
  // Builds d1 to d9, so ten.enc is the tenth level below the root and eleven.enc, inside d10, the
  // eleventh. With a limit of 10, d10 itself is listed but its contents are not.
  for (int i = 1; i < 10; ++i) ten /= "d" + std::to_string(i);
  put(ten / "ten.enc");
  put(ten / "d10" / "eleven.enc");
  put(dir / "outside/real.enc");
  put(dir / "outside/inner/deep.enc");
  fs::create_symlink(dir / "outside/real.enc", dir / "note/link.enc");
  fs::create_symlink(dir / "outside/inner", dir / "note/linkdir");
  fs::create_symlink(dir / "outside/missing", dir / "note/broken.enc");
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  EXPECT_TRUE(l.file_paths.contains("ten.enc"));
  EXPECT_FALSE(l.file_paths.contains("eleven.enc"));
  EXPECT_TRUE(l.entries.contains("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10"));
  EXPECT_FALSE(listing_rel_key(l, ten.string() + "/d10/eleven.enc"));
  EXPECT_TRUE(l.entries.contains("link.enc"));
  // No times are stored for a linked file, so the lookup further down has to ask the disk.
  EXPECT_FALSE(l.entry_times.contains("link.enc"));
  EXPECT_TRUE(l.entries.contains("linkdir/deep.enc"));  // a linked folder is walked
  // A link without a target is treated as if the entry did not exist.
  EXPECT_FALSE(l.entries.contains("broken.enc"));
  EXPECT_FALSE(l.file_paths.contains("broken.enc"));
  // A link's times come from its target on disk.
  auto t = listing_entry_times(l, root() + "/link.enc");
  ASSERT_TRUE(t && t->modified);
  EXPECT_EQ(*t->modified, *disk_entry_times((dir / "outside/real.enc").string())->modified);
}

TEST_F(Listing, EntryTimesFromStatx) {
  put(dir / "note/a.enc");
  set_mtime(dir / "note/a.enc", 1704067200123456789LL);
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  const EntryTimes& t = l.entry_times.at("a.enc");
  // Times are kept in 100 ns ticks: the fraction 123456789 ns becomes 1234567, with the last 89 ns
  // cut off, and a fixed offset shifts the starting point.
  EXPECT_EQ(t.modified, 1704067200ULL * 10000000 + 1234567 + 116444736000000000ULL);
}

TEST_F(Listing, UnreadableSubfolderFallsBackToTheDisk) {
  put(dir / "note/a/b/c.png");
  put(dir / "note/a/bc.png");
  // Opens: the root, a, then a/b (one folder per level, so the order is fixed).
  os::arm_fault_errno("drive.list_dir.open", EACCES, 1, 2);
  ::testing::internal::CaptureStderr();
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The fault lets two opens pass and fails the third, so a/b alone is recorded and its siblings
  // stay listed.
  EXPECT_EQ(l.failed_dirs, std::vector<std::string>{"a/b"});
  EXPECT_EQ(
      err,
      "[WinFspDrive] list_data_dir: 一覧の取得に失敗したフォルダ 1 件（その下は1件ごとの確認に戻す）: [\"a/b\"]\n");
  // Having no key means the listing cannot answer for this path, not that the file is missing.
  EXPECT_FALSE(listing_rel_key(l, root() + "/a/b/c.png"));
  // "a/bc.png" begins with the text "a/b" but does not lie under that folder, so the failure must
  // not touch it.
  EXPECT_EQ(listing_rel_key(l, root() + "/a/bc.png"), "a/bc.png");
  EXPECT_TRUE(listing_path_exists(l, root() + "/a/b/c.png"));  // asked of the disk
  EXPECT_FALSE(listing_path_exists(l, root() + "/a/b/none.png"));
}

TEST_F(Listing, UnopenableRootAndUnreadableEntry) {
  put(dir / "note/x.enc");
  os::arm_fault_errno("drive.list_dir.open", EACCES, 1);
  ::testing::internal::CaptureStderr();
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WinFspDrive] list_data_dir: 一覧の取得に失敗したフォルダ 1 件（その下は1件ごとの確認に戻す）: [\"\"]\n");
  // With the root unopened the listing knows nothing, yet the existence check still finds the file
  // on disk.
  EXPECT_FALSE(listing_rel_key(l, root() + "/x.enc"));
  EXPECT_TRUE(listing_path_exists(l, root() + "/x.enc"));

  // An error while reading entries, after a successful open, marks the folder as failed too,
  // because its list may be incomplete.
  os::arm_fault_errno("drive.list_dir.entry", EIO, 1);
  ::testing::internal::CaptureStderr();
  DataDirListing m = winfsp_list_data_dir(root(), 10);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.failed_dirs, std::vector<std::string>{""});
}

TEST_F(Listing, RelativeKeys) {
  fs::create_directories(dir / "note");
  DataDirListing l = winfsp_list_data_dir(root(), 10);
  // Keys are worked out from the path text alone: none of these files exist. Ten segments are
  // accepted and eleven refused, the same limit the walk uses.
  struct Case {
    std::string path;
    std::optional<std::string> key;
  } cases[] = {
      {root() + "/A/B.PNG", "a/b.png"},
      {root() + "/Ä.png", "Ä.png"},  // ASCII letters only
      {root(), std::nullopt},
      {dir.str() + "/other/x", std::nullopt},
      {dir.str() + "/NOTE/x", std::nullopt},  // the root compares exactly
      {root() + "/a/../x", std::nullopt},
      {root() + "/1/2/3/4/5/6/7/8/9/10", "1/2/3/4/5/6/7/8/9/10"},
      {root() + "/1/2/3/4/5/6/7/8/9/10/11", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_rel_key(l, c.path), c.key) << c.path;
}

TEST_F(Listing, LowercaseEntryNames) {
  put(dir / "p/Readme.TXT");
  fs::create_symlink(dir / "p/gone", dir / "p/Broken");
  EXPECT_EQ(lowercase_entry_names((dir / "p").string()), (std::unordered_set<std::string>{"readme.txt"}));
  // A folder that cannot be read gives no value, which differs from the empty set of an empty
  // folder.
  EXPECT_FALSE(lowercase_entry_names((dir / "absent").string()));
}

}  // namespace
}  // namespace quillmar::drive
