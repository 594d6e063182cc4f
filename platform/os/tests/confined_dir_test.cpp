/*
 * Checks that folders opened below a root cannot be led out of it through links or odd path forms.
 * The parameterised tests run twice: once with openat2 as it is, and once with that call failing
 * with ENOSYS, which forces the walk by component. A shared fixture lays out real folders, links
 * and an outside folder whose content must stay the same. A last test covers split_below, which
 * compares paths as text and needs no files.
 */
#include "quillmar/platform/confined_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// A root with a real folder, and links to a folder outside it, from the middle and as the
// last component, one dangling, one absolute.
class ConfinedDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) arm_fault_errno("confined_dir.openat2", ENOSYS);  // the walk, one component at a time
    fs::create_directories(root / "real" / "sub");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink(root / "real", root / "back");  // a link that stays inside is still a link
    fs::create_symlink(root / "missing", root / "dangling");
    // The target is resolved from the link's own folder, so two steps up from root/real reach the
    // folder that holds both root and outside.
    fs::create_symlink("../../outside", root / "real" / "up");
    testing::write_file(outside / "victim", "outside");
    fs::create_symlink(outside / "victim", root / "real" / "file_link");
  }
  void TearDown() override { disarm_all_faults(); }
  // Besides checking that victim is the sole entry and unchanged, this looks for root/missing:
  // creating through the dangling link would make it.
  bool outside_untouched() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(outside)) n += e.path().filename() == "victim" ? 0 : 1;
    return n == 0 && testing::read_file(outside / "victim") == "outside" && !fs::exists(root / "missing");
  }

  // Declared first because root and outside are built from it, and members are initialised in
  // order of declaration.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
};

TEST_P(ConfinedDirTest, RefusesEveryWayOutAndWritesNothingThere) {
  struct Case {
    const char* relative;
    MissingFolders missing;
    int err;
  };
  // A link gives ELOOP wherever it stands, even when it leads back inside the root, and kCreate
  // must not create a dangling link's target. Dots and absolute paths are EINVAL because of their
  // form.
  const Case cases[] = {
      {"out", MissingFolders::kRefuse, ELOOP},
      {"out/new", MissingFolders::kCreate, ELOOP},
      {"real/up/new", MissingFolders::kCreate, ELOOP},
      {"back/sub", MissingFolders::kRefuse, ELOOP},
      {"dangling", MissingFolders::kCreate, ELOOP},
      {"dangling/x", MissingFolders::kCreate, ELOOP},
      {"real/file_link", MissingFolders::kRefuse, ELOOP},
      {"real/../out", MissingFolders::kRefuse, EINVAL},
      {"..", MissingFolders::kCreate, EINVAL},
      {"real/./sub", MissingFolders::kRefuse, EINVAL},
      {"/etc", MissingFolders::kRefuse, EINVAL},
      {"absent/x", MissingFolders::kRefuse, ENOENT},
  };
  for (const Case& c : cases) {
    auto opened = ConfinedDir::open(root.string(), c.relative, c.missing);
    ASSERT_FALSE(opened.ok()) << c.relative;
    EXPECT_EQ(opened.error(), c.err) << c.relative;
  }
  // The nine bytes include the NUL; cut off there, the path would be the valid folder "real".
  EXPECT_EQ(ConfinedDir::open(root.string(), std::string("real\0/out", 9), MissingFolders::kCreate).error(), EINVAL);
  EXPECT_EQ(ConfinedDir::open(root.string() + std::string("\0x", 2), "real", MissingFolders::kCreate).error(), EINVAL);

  const std::string r = root.string();
  struct Target {
    std::string path;
    int err;
  };
  // EXDEV marks a path that does not lie below the root, the root itself and a relative path
  // included. A link, in the middle or as the last name, gives ELOOP.
  const Target targets[] = {
      {r + "/out/f", ELOOP},
      {r + "/real/file_link", ELOOP},
      {r + "/dangling", ELOOP},
      {r + "/real/../out/f", EXDEV},
      {r, EXDEV},
      {outside.string() + "/victim", EXDEV},
      {"real/f", EXDEV},
      {r + std::string("/f\0", 3), EINVAL},
  };
  for (const Target& t : targets) {
    auto target = open_confined_target(r, t.path, MissingFolders::kCreate);
    ASSERT_FALSE(target.ok()) << t.path;
    EXPECT_EQ(target.error(), t.err) << t.path;
  }
  EXPECT_TRUE(outside_untouched());
  // The kRefuse case above must not have made the folder it found missing.
  EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_P(ConfinedDirTest, MakesFoldersAndWritesInTheFolderItOpened) {
  // The doubled slash is accepted, and the missing folders a and a/b are created on the way to
  // f.bin.
  auto target = open_confined_target(root.string(), root.string() + "//real/a/b/f.bin", MissingFolders::kCreate);
  ASSERT_TRUE(target.ok()) << error_text(target.error());
  EXPECT_EQ(target->name, "f.bin");
  ASSERT_TRUE(target->dir.write_file(target->name, "one").ok());
  EXPECT_EQ(testing::read_file(root / "real" / "a" / "b" / "f.bin"), "one");

  // The folder's name now leads outside: the open folder is still where the bytes go,
  // through the descriptor and through its paths alike.
  fs::rename(root / "real" / "a", root / "real" / "moved");
  fs::create_directory_symlink(outside, root / "real" / "a");
  ASSERT_TRUE(target->dir.write_file(target->name, "two").ok());
  ASSERT_TRUE(atomic_write_file(target->dir.path_of("g"), "three").ok());
  auto created = target->dir.create_new("h", File::Access::kWrite);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(testing::read_file(root / "real" / "moved" / "b" / "f.bin"), "two");
  EXPECT_EQ(testing::read_file(root / "real" / "moved" / "b" / "g"), "three");
  EXPECT_TRUE(fs::exists(root / "real" / "moved" / "b" / "h"));
  EXPECT_TRUE(outside_untouched());

  EXPECT_EQ(target->dir.check_entry("f.bin"), 0);
  EXPECT_EQ(target->dir.check_entry("none"), ENOENT);
  EXPECT_EQ(target->dir.check_entry(".."), EINVAL);
  fs::create_symlink(outside / "victim", root / "real" / "moved" / "b" / "link");
  EXPECT_EQ(target->dir.check_entry("link"), ELOOP);
  EXPECT_EQ(target->dir.open_file("link", File::Access::kWrite).error(), ELOOP);
  // An exclusive create finds the name already taken, hence EEXIST where opening the link gave
  // ELOOP.
  EXPECT_EQ(target->dir.create_new("link", File::Access::kWrite).error(), EEXIST);
  // A replacement puts its file in the link's place and leaves the link's target alone.
  ASSERT_TRUE(target->dir.write_file("link", "replaced").ok());
  EXPECT_FALSE(fs::is_symlink(root / "real" / "moved" / "b" / "link"));
  EXPECT_TRUE(outside_untouched());

  const std::string shown = (root / "real" / "a" / "b").string();
  // Only whole paths into the folder are restated. In the second one a 9 follows the folder's path
  // directly, which makes it another name, so it must come back unchanged.
  EXPECT_EQ(
      restate_paths("x " + target->dir.path_of("f") + " y " + target->dir.path_of("") + "9/z", target->dir, shown),
      "x " + shown + "/f y " + target->dir.path_of("") + "9/z");
}

TEST_P(ConfinedDirTest, OpensTheRootItselfAndExistingFoldersWithoutCreating) {
  // An empty relative path stands for the root itself.
  auto top = ConfinedDir::open(root.string(), "", MissingFolders::kRefuse);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->check_entry("real"), 0);
  auto sub = ConfinedDir::open(root.string(), "real/sub/", MissingFolders::kRefuse);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub->write_file("n", "x").ok());
  EXPECT_EQ(testing::read_file(root / "real" / "sub" / "n"), "x");
  // n is a regular file, so it can serve neither as a root nor, in the next check, as a folder on
  // the way, even with kCreate.
  EXPECT_EQ(ConfinedDir::open((root / "real" / "sub" / "n").string(), "", MissingFolders::kRefuse).error(), ENOTDIR);
  EXPECT_EQ(ConfinedDir::open(root.string(), "real/sub/n/x", MissingFolders::kCreate).error(), ENOTDIR);
}

// The generated names show in a failure report which of the two ways of opening was in use.
INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerComponentWalk" : "Openat2"; });

TEST(SplitBelow, ComparesWholeComponentsExactly) {
  struct Case {
    const char* root;
    const char* path;
    const char* folder;  // nullptr: not below
    const char* name;
  };
  // A shared text prefix is not enough: /a/bc/d starts with /a/b but differs in its second
  // component. Repeated and trailing slashes are ignored, case counts, a backslash is no
  // separator, and the root itself has no name below it.
  const Case cases[] = {
      {"/a/b", "/a/b/c", "", "c"},           {"/a/b/", "/a//b/x/y/", "x", "y"},
      {"/a/b", "/a/bc/d", nullptr, nullptr}, {"/a/b", "/a/B/c", nullptr, nullptr},
      {"/a/b", "/a/b", nullptr, nullptr},    {"/a/b", "/a/b/../c", nullptr, nullptr},
      {"/a/b", "a/b/c", nullptr, nullptr},   {"a/b", "/a/b/c", nullptr, nullptr},
      {"/a\\b", "/a/b/c", nullptr, nullptr}, {"/", "/x/y", "x", "y"},
  };
  for (const Case& c : cases) {
    auto below = split_below(c.root, c.path);
    if (c.folder == nullptr) {
      EXPECT_FALSE(below) << c.root << " " << c.path;
      // There is no result to look into for a path outside the root, so the field checks are
      // passed over.
      continue;
    }
    ASSERT_TRUE(below) << c.root << " " << c.path;
    EXPECT_EQ(below->folder, c.folder);
    EXPECT_EQ(below->name, c.name);
  }
}

}  // namespace
}  // namespace quillmar::os
