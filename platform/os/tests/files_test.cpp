/*
 * Runs the path-based file calls, directory listings, attribute calls and error texts against real
 * files in temporary folders. The tests build many of their files with the same library calls, so
 * a broken write_new_file or atomic_write_file shows up in several of them at once. There is no
 * fixture to clear armed faults, so a test that arms one has to disarm it itself.
 */
#include "quillmar/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <tuple>

#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/entry_stat.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

using quillmar::testing::TempDir;

TEST(ReadFile, WholeFilesOfEverySizeIntoFreshAndKeptBuffers) {
  TempDir dir;
  std::string kept(100000, 'x');  // a worker's buffer from a larger file before
  // The sizes take in the empty file, both sides of 65536 and 3 MiB. The kept buffer starts at
  // 100000 bytes, so it has to shrink as well as grow.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{3u << 20}}) {
    std::string want(size, '\0');
    // Bytes run 3, 10, 17 and so on, wrapping at 256 (index 37 gives 262, stored as 6), so
    // neighbouring bytes differ and shifted data shows.
    for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<char>(i * 7 + 3);
    const std::string p = (dir / ("f" + std::to_string(size))).string();
    ASSERT_TRUE(write_new_file(p, want).ok());
    EXPECT_EQ(*read_file(p), want) << size;
    ASSERT_TRUE(read_file_into(p, kept).ok()) << size;
    EXPECT_EQ(kept, want) << size;
  }
  // The limit is inclusive: 65537 bytes are refused at 65536 and accepted at 65537.
  EXPECT_EQ(read_file_limited((dir / "f65537").string(), 65536).status().message(), "file too large");
  EXPECT_EQ(read_file_limited((dir / "f65537").string(), 65537)->size(), 65537u);
  // A kernel file reports size 0 and still has contents.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  EXPECT_TRUE(read_file_into("/proc/self/status", kept).ok());
  EXPECT_EQ(kept.rfind("Name:", 0), 0u);
  // The buffer still holds the status text here, so a failed read has to clear it rather than
  // leave old contents.
  EXPECT_FALSE(read_file_into((dir / "none").string(), kept).ok());
  EXPECT_TRUE(kept.empty());
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string p = (dir / "index.json").string();
  ASSERT_TRUE(atomic_write_file(p, "old").ok());
  ASSERT_TRUE(atomic_write_file(p, "new").ok());
  EXPECT_EQ(*read_file(p), "new");
  EXPECT_FALSE(exists(p + ".tmp"));
}

TEST(AtomicWrite, FailureBeforeRenameKeepsTheOldFile) {
  TempDir dir;
  std::string p = (dir / "index.json").string();
  ASSERT_TRUE(atomic_write_file(p, "old").ok());
  arm_fault("atomic_write.before_rename", FaultAction::kFail);
  Status st = atomic_write_file(p, "new");
  // Disarmed before the checks so that the reads below and later tests run without the fault.
  disarm_all_faults();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_FALSE(exists(p + ".tmp"));
}

TEST(Rename, NoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  ASSERT_TRUE(write_new_file(a, "A").ok());
  ASSERT_TRUE(write_new_file(b, "B").ok());
  Status st = rename_noreplace(a, b);
  EXPECT_EQ(st.code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(*read_file(b), "B");
  // With the target gone the same rename goes through, so it was the target alone that stopped it.
  ASSERT_TRUE(remove_file(b).ok());
  ASSERT_TRUE(rename_noreplace(a, b).ok());
  EXPECT_EQ(*read_file(b), "A");
  EXPECT_EQ(write_new_file(b, "x").code(), StatusCode::kAlreadyExists);
}

TEST(RemoveTree, DoesNotFollowLinks) {
  TempDir dir, outside;
  ASSERT_TRUE(write_new_file((outside / "keep").string(), "k").ok());
  ASSERT_TRUE(create_dirs((dir / "t/sub").string()).ok());
  // The link leads to a second temporary folder, so a removal that followed it would delete keep.
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "t/sub/link").c_str()), 0);
  ASSERT_TRUE(remove_tree((dir / "t").string()).ok());
  EXPECT_FALSE(exists((dir / "t").string()));
  EXPECT_TRUE(exists((outside / "keep").string()));
}

TEST(OsErrors, ClassesAndTexts) {
  EXPECT_TRUE(is_not_found(ENOENT));
  // ENOTDIR counts as not found because a path that runs through a plain file names nothing;
  // ENOTEMPTY counts as existing because the target folder is occupied.
  EXPECT_TRUE(is_not_found(ENOTDIR));
  EXPECT_TRUE(is_exists(ENOTEMPTY));
  for (int e : {EACCES, EPERM, EBUSY, ETXTBSY}) EXPECT_TRUE(is_retryable(e));
  EXPECT_EQ(classify(EXDEV), ErrorClass::kCrossDevice);
  EXPECT_EQ(error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Paths, ExactComparisonAfterCanonicalisation) {
  TempDir dir;
  ASSERT_TRUE(create_dirs((dir / "Book").string()).ok());
  ASSERT_TRUE(create_dirs((dir / "book").string()).ok());
  EXPECT_NE(*canonicalize((dir / "Book").string()), *canonicalize((dir / "book").string()));
  EXPECT_EQ(*canonicalize((dir / "Book/../Book/.").string()), *canonicalize((dir / "Book").string()));
  // Only Book exists here; new/x/.. is resolved by its text and comes down to new.
  EXPECT_EQ(*canonicalize_lenient((dir / "Book/new/x/..").string()), *canonicalize((dir / "Book").string()) + "/new");
  // A failure is the bare system text; a NUL byte never reaches the C call.
  EXPECT_EQ(canonicalize((dir / "missing").string()).status().message(), error_text(ENOENT));
  // The length of 8 keeps the bytes past the NUL; cut there, the path would name the existing Book
  // folder and succeed.
  EXPECT_EQ(canonicalize(dir.str() + std::string("/Book\0/x", 8)).status().message(), error_text(EINVAL));
  EXPECT_EQ(lexically_normal("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(split_components("a\\b/c").size(), 2u);  // a backslash is an ordinary character
  EXPECT_TRUE(is_within("/v/nb", "/v/nb/notes/x"));
  // A bare prefix test would accept this, since /v/nb2/x starts with /v/nb; the match has to end
  // at a component.
  EXPECT_FALSE(is_within("/v/nb", "/v/nb2/x"));
  EXPECT_FALSE(is_plain_name(".."));
  EXPECT_FALSE(is_plain_name("a/b"));
  EXPECT_TRUE(is_plain_name("a\\b"));
}

TEST(Xattr, RoundTripOrUnavailable) {
  TempDir dir;
  std::string p = (dir / "f").string();
  ASSERT_TRUE(write_new_file(p, "x").ok());
  Status st = set_xattr(p, kDropboxIgnoredAttr, "1");
  // Only kUnavailable skips the test; another failure still stops it at the assertion below.
  QM_SKIP_UNLESS(st.code() != StatusCode::kUnavailable, "no user attributes on this file system");
  ASSERT_TRUE(st.ok()) << st.message();
  // The outer result says whether the call worked, the inner optional whether the attribute
  // exists, so an absent attribute is a success without a value.
  EXPECT_EQ(**get_xattr(p, kDropboxIgnoredAttr), "1");
  ASSERT_TRUE(remove_xattr(p, kDropboxIgnoredAttr).ok());
  EXPECT_FALSE(get_xattr(p, kDropboxIgnoredAttr)->has_value());
  // Removing an attribute that is already gone counts as success.
  EXPECT_TRUE(remove_xattr(p, kDropboxIgnoredAttr).ok());
}

TEST(Xattr, TheNamedStreamProbe) {
  TempDir dir;
  // The volume answers one way or the other; only a failed probe is unknown.
  EXPECT_NE(volume_supports_named_streams(dir.str()), NamedStreams::kUnknown);
  EXPECT_EQ(volume_supports_named_streams((dir / "missing").string()), NamedStreams::kUnknown);
  // Unsupported attributes become kUnavailable, the code the round trip test skips on, while
  // EACCES keeps the system text.
  EXPECT_EQ(xattr_error(ENOTSUP).code(), StatusCode::kUnavailable);
  EXPECT_EQ(xattr_error(EACCES).message(), error_text(EACCES));
}

TEST(NulBytes, EveryCallRefusesAPathHoldingOne) {
  TempDir dir;
  const std::string file = (dir / "f").string();
  ASSERT_TRUE(write_new_file(file, "x").ok());
  // Cut at the NUL, each of these paths would name a real file or folder.
  const std::string cut_file = file + std::string("\0tail", 5);
  const std::string cut_dir = dir.str() + std::string("\0/new", 5);
  const std::string fresh = (dir / "g").string();
  EXPECT_EQ(mkdir_errno(dir.str() + std::string("/d\0", 3), 0755), EINVAL);
  EXPECT_EQ(unlink_errno(cut_file), EINVAL);
  EXPECT_EQ(rmdir_errno(cut_dir), EINVAL);
  EXPECT_EQ(rename_errno(cut_file, fresh), EINVAL);
  EXPECT_EQ(rename_noreplace_errno(cut_file, fresh), EINVAL);
  // The source is valid this time, so the refusal has to come from the target path.
  EXPECT_EQ(rename_noreplace_errno(file, fresh + std::string("\0", 1)), EINVAL);
  EXPECT_EQ(File::open(cut_file, File::Access::kRead).error(), EINVAL);
  EXPECT_EQ(File::open_or_create(fresh + std::string("\0", 1), File::Access::kWrite).error(), EINVAL);
  EXPECT_FALSE(stat_path(cut_file).ok());
  EXPECT_FALSE(lstat_path(cut_file).ok());
  EXPECT_FALSE(get_xattr(cut_file, kDropboxIgnoredAttr).ok());
  EXPECT_FALSE(set_xattr(cut_file, kDropboxIgnoredAttr, "1").ok());
  EXPECT_FALSE(remove_xattr(cut_file, kDropboxIgnoredAttr).ok());
  EXPECT_TRUE(holds_nul(cut_file));
  EXPECT_FALSE(holds_nul(file));
  EXPECT_TRUE(exists(file));
  EXPECT_FALSE(exists(fresh));
  EXPECT_FALSE(exists(dir.str() + "/d"));
}

TEST(EntryStat, KindsTimesAndLinks) {
  TempDir dir;
  std::string f = (dir / "f").string();
  ASSERT_TRUE(atomic_write_file(f, "x").ok());
  // The five nanoseconds show that the fraction of a second is carried over and not dropped.
  struct timespec ts[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  ASSERT_EQ(::symlink(f.c_str(), (dir / "l").c_str()), 0);
  auto st = stat_entry(f, FollowLinks::kNo);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(st->modified.seconds, 1700000000);
  EXPECT_EQ(st->modified.nanoseconds, 5);
  auto link = stat_entry((dir / "l").string(), FollowLinks::kNo);
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->is_link);
  EXPECT_TRUE(stat_entry((dir / "l").string(), FollowLinks::kYes)->is_regular);
  EXPECT_EQ(stat_entry((dir / "none").string(), FollowLinks::kYes).error(), ENOENT);
  // EINVAL and not ENOENT: the path must be refused before a cut-off "a" is looked up.
  EXPECT_EQ(stat_entry(std::string("a\0b", 3), FollowLinks::kYes).error(), EINVAL);
}

TEST(DirListing, NamesOnly) {
  TempDir dir;
  ASSERT_TRUE(atomic_write_file((dir / "a").string(), "").ok());
  auto listing = DirListing::open(dir.str());
  ASSERT_TRUE(listing.ok());
  std::string name;
  ASSERT_EQ(listing->next_name(name), DirListing::Step::kEntry);
  EXPECT_EQ(name, "a");
  // The dot entries are not handed out: a folder with one file gives one name and then the end.
  EXPECT_EQ(listing->next_name(name), DirListing::Step::kEnd);
}

// The type read from the folder agrees with a stat that does not follow links, for every
// kind of entry a walk meets.
TEST(DirListing, TypesFromTheFolderMatchTheStat) {
  TempDir dir;
  ASSERT_TRUE(atomic_write_file((dir / "file").string(), "x").ok());
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("dir", (dir / "link-dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "link-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "link-dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opens the folder afresh each time and reads it by next_type or by next without following
  // links. Keying by name makes the order of the listing irrelevant to the comparison.
  const auto types = [&](bool from_folder) {
    std::map<std::string, std::tuple<bool, bool, bool>> out;
    auto listing = DirListing::open(dir.str());
    EXPECT_TRUE(listing.ok());
    DirListing::Entry e;
    for (;;) {
      const auto step = from_folder ? listing->next_type(e) : listing->next(e, FollowLinks::kNo);
      if (step != DirListing::Step::kEntry) {
        EXPECT_EQ(step, DirListing::Step::kEnd);
        return out;
      }
      if (from_folder) {
        // next_type leaves the size at 0; "file" holds one byte, so a size taken from a stat would
        // show as 1.
        EXPECT_EQ(e.size, 0u) << e.name;
      }
      out[e.name] = {e.is_dir, e.is_regular, e.is_link};
    }
  };
  const auto typed = types(true);
  EXPECT_EQ(typed, types(false));
  using T = std::tuple<bool, bool, bool>;
  EXPECT_EQ(typed.size(), 6u);
  EXPECT_EQ(typed.at("file"), T(false, true, false));
  EXPECT_EQ(typed.at("dir"), T(true, false, false));
  EXPECT_EQ(typed.at("link-dir"), T(false, false, true));
  EXPECT_EQ(typed.at("link-dangling"), T(false, false, true));
  // A pipe is none of the three kinds, so a caller must not take "not a folder" to mean a regular
  // file.
  EXPECT_EQ(typed.at("pipe"), T(false, false, false));
}

}  // namespace
}  // namespace quillmar::os
