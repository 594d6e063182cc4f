/*
 * Checks the file handle and the private folders against real files in a temporary folder. Opening
 * gives a result that holds either a File or an errno, while writes, truncation, sync and locking
 * answer with an errno directly, 0 for success. The cases cover names that are links or already
 * taken, reads and writes at offsets, a lock that two handles compete for, and the narrowing of
 * folder modes.
 */
#include "quillmar/platform/file_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "quillmar/platform/private_dir.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// symlink_status describes the entry itself and not a link's target; the mask keeps the nine rwx
// bits.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(File, NamesThatAreLinksOrTakenAreRefused) {
  TempDir dir;
  testing::write_file(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  using A = File::Access;
  // Lambdas without captures convert to plain function pointers, so one table can hold three ways
  // of opening.
  struct {
    const char* name;
    SysResult<File> (*open)(const std::string&);
    int err;
  } cases[] = {
      {"target", [](const std::string& p) { return File::create_new(p, A::kWrite); }, EEXIST},
      {"dangling", [](const std::string& p) { return File::create_new(p, A::kWrite); }, EEXIST},
      {"link", [](const std::string& p) { return File::open(p, A::kRead); }, ELOOP},
      {"dangling", [](const std::string& p) { return File::open_or_create(p, A::kReadWrite); }, ELOOP},
      {"absent", [](const std::string& p) { return File::open(p, A::kRead); }, ENOENT},
  };
  for (const auto& c : cases) {
    auto f = c.open((dir / c.name).string());
    EXPECT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error(), c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));  // nothing was made through the link
  // A default File holds no descriptor, so the write reports EBADF.
  EXPECT_EQ(File().write_at(0, "x", 1), EBADF);
}

TEST(File, PositionalReadsWritesAndLength) {
  TempDir dir;
  auto f = File::create_new((dir / "f").string(), File::Access::kReadWrite);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(mode_of(dir / "f"), fs::perms::owner_read | fs::perms::owner_write);
  // Bytes 0 to 3 become a hole that reads as zeros; cutting the length to 6 then leaves four
  // zeros, a and b. The read from offset 2 gets 4 of the 8 bytes asked for.
  ASSERT_EQ(f->write_at(4, "abcd", 4), 0);
  ASSERT_EQ(f->truncate(6), 0);
  EXPECT_EQ(*f->size(), 6u);
  char buf[8] = {};
  auto got = f->read_at(2, buf, sizeof buf);  // stops at the end of the file
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), std::string("\0\0ab", 4));
  EXPECT_EQ(f->sync(), 0);
}

TEST(File, ExclusiveLockIsHeldUntilClosed) {
  TempDir dir;
  std::string p = (dir / "owner.lock").string();
  auto first = File::open_or_create(p, File::Access::kReadWrite);
  auto second = File::open_or_create(p, File::Access::kReadWrite);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->try_lock_exclusive(), 0);
  // Both handles are in one process, so the lock must belong to the open file and not to the
  // process.
  EXPECT_EQ(second->try_lock_exclusive(), EWOULDBLOCK);
  File moved = std::move(*first);  // the lock goes with the descriptor
  EXPECT_EQ(second->try_lock_exclusive(), EWOULDBLOCK);
  moved.close();
  EXPECT_EQ(second->try_lock_exclusive(), 0);
}

TEST(PrivateDir, NarrowsOurFoldersAndNeverFollowsALink) {
  TempDir dir;
  fs::create_directories(dir / "open");
  // This is mode 0741, so group and others each have a bit to lose.
  fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_all);
  fs::create_directory_symlink(dir / "shared", dir / "link");
  struct {
    std::string name;
    bool ok;
    bool is_private;
  } cases[] = {
      {"new/inner", true, true},  // made with its parents
      {"open", true, true},       // an existing folder of ours is narrowed
      {"link", false, false},     // refused, and its target keeps its mode
  };
  for (const auto& c : cases) {
    std::string p = (dir / c.name).string();
    EXPECT_EQ(create_private_dir(p).ok(), c.ok) << c.name;
    EXPECT_EQ(is_private_dir(p), c.is_private) << c.name;
  }
  EXPECT_EQ(mode_of(dir / "new/inner"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "shared"), fs::perms::owner_all | fs::perms::group_all);
  EXPECT_FALSE(is_private_dir((dir / "shared").string()));
}

}  // namespace
}  // namespace quillmar::os
