/*
 * Checks the private spool folder: which names may be created in it, which entries each discard
 * call removes, and what is swept at start-up. The functions take no spool object and share the
 * root that init_spool_root_at sets, so that call has to come first. Calling it again acts as the
 * program's next start: it takes owner.lock, repairs the root and clears leftovers. The tests use
 * this to switch roots and to rerun the sweep over files they have planted.
 */
#include "quillmar/keys/plain_spool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/platform/file_handle.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

namespace fs = std::filesystem;

struct PlainSpool : ::testing::Test {
  // The spool lives under base; temp plays the shared temporary folder, where the sweep also looks
  // for leftovers.
  testing::TempDir base, temp;
  // A subfolder of base, so that a test can rename it or put a link in its place.
  std::string root() const { return base.str() + "/spool"; }
  void SetUp() override { init_spool_root_at(root(), temp.str()); }
  void TearDown() override { discard_all_spools(); }
};

TEST_F(PlainSpool, RootIsPrivate) {
  // symlink_status does not follow links, so a link to a private folder would not pass. The
  // permission bits must be exactly those of the owner, mode 0700.
  EXPECT_EQ(fs::symlink_status(root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root() + "/owner.lock"));
}

TEST_F(PlainSpool, CreateRules) {
  // Both arguments are bad and the id error is returned, so the id is checked first.
  EXPECT_EQ(create_plain_spool_file("", "not ok!").status().message(), "spool_notebook_id_required");
  // "jpeg2k" is six characters long, "tar.gz" contains a dot, and the last entry is a letter
  // outside ASCII.
  for (std::string bad : {"", "jpeg2k", "tar.gz", "\xc3\xbc"}) {
    EXPECT_EQ(create_plain_spool_file("nb", bad).status().message(), "spool_ext_invalid") << bad;
  }
  auto png = create_plain_spool_file("nb", "PNG");
  ASSERT_TRUE(png.ok()) << png.status().message();
  EXPECT_EQ(fs::path(*png).extension(), ".png");
  EXPECT_TRUE(is_spool_path(*png));
  // The same file spelled with "/./" is still recognised, so a path need not match the returned
  // text exactly.
  EXPECT_TRUE(is_spool_path(fs::path(*png).parent_path().string() + "/./" + fs::path(*png).filename().string()));

  // The last name is 6 + 59 = 65 characters long. The vector type is written out because a list
  // mixing literals with a std::string has no type the loop could deduce.
  for (std::string bad :
       std::vector<std::string>{"diary_a/b.png", "diary_..png", "Diary_x.png", "diary_" + std::string(59, 'x')}) {
    EXPECT_EQ(create_diary_stage_spool(std::nullopt, bad).status().message(), "spool_file_name_invalid") << bad;
  }
  // The bare prefix is enough as a name, and a stage needs no notebook id.
  auto bare = create_diary_stage_spool(std::nullopt, "diary_");
  ASSERT_TRUE(bare.ok());
  auto staged = create_diary_stage_spool(std::string("nb"), "diary_pick_abc.png");
  ASSERT_TRUE(staged.ok());
  // Only the stage folder is created; writing the file is left to the caller.
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_TRUE(fs::is_directory(fs::path(*staged).parent_path()));
  EXPECT_FALSE(is_spool_path(*staged));  // the staged file is inside a spool, not one itself
}

TEST_F(PlainSpool, DiscardsSelectTheirEntries) {
  auto a_file = *create_plain_spool_file("A", "png");
  auto a_stage = *create_diary_stage_spool(std::string("A"), "diary_x.png");
  auto free_stage = *create_diary_stage_spool(std::nullopt, "diary_y.png");
  auto b_file = *create_plain_spool_file("B", "jpg");
  fs::path free_dir = fs::path(free_stage).parent_path();

  discard_spools_for_cleanup();  // plain files only
  EXPECT_FALSE(fs::exists(a_file));
  EXPECT_FALSE(fs::exists(b_file));
  EXPECT_TRUE(fs::exists(fs::path(a_stage).parent_path()));

  // Takes what is still registered for A, here its stage folder. A stage made without a notebook
  // belongs to no id and stays.
  discard_notebook_spools("A");
  EXPECT_FALSE(fs::exists(fs::path(a_stage).parent_path()));
  EXPECT_TRUE(fs::exists(free_dir));

  // An unregistered file in the spool is never deleted by name.
  std::string stray = root() + "/v/" + std::string(32, 'a') + ".png";
  // The name has the form of a real spool file, 32 hex digits and an extension, so only the
  // missing registration protects it.
  testing::write_file(stray, "x");
  discard_spool_path(stray);
  EXPECT_TRUE(fs::exists(stray));
  // Naming the staged file discards its whole stage folder.
  testing::write_file(free_stage, "image");
  discard_spool_path(free_stage);
  EXPECT_FALSE(fs::exists(free_dir));
}

TEST_F(PlainSpool, UntrustedRootRefusesCreation) {
  // The root replaced by a link after start-up.
  fs::path real = base.path() / "elsewhere";
  fs::create_directories(real);
  // The old folder is moved aside and a link takes its name, so the path still leads to a usable
  // directory and only a check for links can tell.
  fs::rename(root(), base.path() / "old");
  fs::create_directory_symlink(real, root());
  EXPECT_EQ(create_plain_spool_file("nb", "png").status().message(), "spool_dir_untrusted");
  // The next start removes the link (not its target) and makes a real folder.
  init_spool_root_at(root(), temp.str());
  EXPECT_FALSE(fs::is_symlink(root()));
  EXPECT_TRUE(fs::is_directory(real));
  EXPECT_TRUE(create_plain_spool_file("nb", "png").ok());
  // A folder others can read is not trusted either.
  fs::permissions(root() + "/v", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Mode 0755 on the subfolder v is enough for a refusal, even with the root itself private.
  EXPECT_EQ(create_plain_spool_file("nb", "png").status().message(), "spool_dir_untrusted");
}

TEST_F(PlainSpool, StartupSweep) {
  std::string id(32, 'c');
  // In v and d an entry goes only if both its name and its kind fit: "jpegxl" is too long an
  // extension, and a folder named like a .gif stays. A stray file directly in the root goes. In
  // temp only known name forms go: 16 lower-case hex digits are swept, the same digits in upper
  // case are not.
  struct Entry {
    std::string path;
    bool dir;
    bool survives;
  } entries[] = {
      {root() + "/v/" + id + ".png", false, false},
      {root() + "/v/" + id + ".", false, true},
      {root() + "/v/" + id + ".jpegxl", false, true},
      {root() + "/v/" + id + ".gif", true, true},  // wrong kind
      {root() + "/w/" + id + ".qsp", false, false},
      {root() + "/d/" + id, true, false},
      {root() + "/d/" + std::string(32, 'd'), false, true},  // a file in "d"
      {root() + "/k/" + id + ".plain", false, false},
      {root() + "/stray.txt", false, false},
      {temp.str() + "/quillmar_write_0123456789abcdef.tmp", false, false},
      {temp.str() + "/diary_detail_paste_AbC-_123xyz9.jpeg", false, false},
      {temp.str() + "/quillmar_write_0123456789ABCDEF.tmp", false, true},
      {temp.str() + "/diary_pick_short.png", false, true},
      {temp.str() + "/diary_paste_AbC-_123xyz9.tiff22", false, true},
  };
  for (const auto& e : entries) {
    fs::create_directories(fs::path(e.path).parent_path());
    if (e.dir)
      fs::create_directories(e.path);
    else
      testing::write_file(e.path, "x");
  }
  // Runs as a second start on the same root, now with the planted entries in place.
  init_spool_root_at(root(), temp.str());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), e.survives) << e.path;
  // The lock file lies directly in the root like stray.txt, yet the sweep must spare it.
  EXPECT_TRUE(fs::exists(root() + "/owner.lock"));
}

TEST_F(PlainSpool, HeldOwnerLockSkipsTheSweep) {
  fs::create_directories(root() + "/w");
  // The start-up sweep removes a .qsp file of this form from w, so its survival shows that no
  // sweep ran.
  std::string live = root() + "/w/" + std::string(32, 'e') + ".qsp";
  testing::write_file(live, "x");
  init_spool_root_at(base.str() + "/another", temp.str());  // this process lets go of the lock
  // Another instance's handle: a second open file description of the lock file.
  auto other = os::File::open(root() + "/owner.lock", os::File::Access::kReadWrite);
  ASSERT_TRUE(other.ok());
  // Zero means that the lock was taken, so the next init finds it held and must leave the other
  // instance's files alone.
  ASSERT_EQ(other->try_lock_exclusive(), 0);
  init_spool_root_at(root(), temp.str());
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace quillmar::keys
