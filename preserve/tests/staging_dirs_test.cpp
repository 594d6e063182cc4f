// Staging folder names, creation with the ignore mark, mark and heartbeat removal, and the
// file move, on real folders.
#include "quillmar/preserve/staging_dirs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::keeps_user_attributes;
using quillmar::testing::kNoUserAttributes;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// The tests work on real folders in a temporary directory and compare results as text, error
// numbers or file contents. A staging folder is created and given an attribute that serves as its
// ignore mark; the mark and the heartbeat files are later removed from the folder, and moves bring
// files or folders to their final name. This helper turns a creation into one string, either the
// reply as JSON or the error. Tests that read the attribute are skipped where the volume does not
// keep user attributes.
std::string mark_of(const fs::path& dir) {
  auto r = create_marked_staging_dir(dir.string());
  if (!r.ok()) return "error: " + r.status().message();
  return json::to_text(*r);
}

// A name is the prefix, a final name of at least one byte, an underscore, 13 digits and the
// suffix. The shortest is therefore 9 + 1 + 1 + 13 + 4 = 28 bytes. The split is at the last
// underscore, so my_note_book keeps its own, and the underscore of the prefix cannot serve as the
// separator.
TEST(StagingName, Table) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::uint64_t>> parsed;
  };
  const Case cases[] = {
      {".pvstage_Notes_1700000000123.tmp", std::make_pair("Notes", 1700000000123)},
      {".pvstage_my_note_book_1700000000123.tmp", std::make_pair("my_note_book", 1700000000123)},
      {".pvstage_x_0000000000000.tmp", std::make_pair("x", 0)},  // the shortest, 28 bytes
      {".pvstage_日記_9999999999999.tmp", std::make_pair("日記", 9999999999999)},
      {".pvstage_a_b_17000000001234.tmp", std::nullopt},  // 14 after the last "_"
      {".pvstage_a_170000000012.tmp", std::nullopt},      // 12 digits
      {".pvstage__1700000000123.tmp", std::nullopt},      // empty final name
      {".pvstage_a_17000000x0123.tmp", std::nullopt},
      {".pvstage_a_1700000000123.TMP", std::nullopt},
      {".PVSTAGE_a_1700000000123.tmp", std::nullopt},
      {".pvstage_1700000000123.tmp", std::nullopt},  // no separator
      {".pvstage_a_1700000000123", std::nullopt},
      {"pvstage_a_1700000000123.tmp", std::nullopt},
      {".pvstage_.tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_staging_dir_name(c.name), c.parsed) << c.name;
}

TEST(StagingCreate, MarksTheNewFolderAndReadsTheMarkBack) {
  TempDir tmp;
  QM_SKIP_UNLESS(keeps_user_attributes(tmp.str()), kNoUserAttributes);
  const fs::path dir = tmp / ".pvstage_A_1700000000000.tmp";
  EXPECT_EQ(mark_of(dir), R"({"mark":"confirmed"})");
  EXPECT_TRUE(fs::is_directory(dir));
  // The first star takes the value out of the result, the second out of the optional, which is
  // empty when the attribute is not there.
  EXPECT_EQ(**os::get_xattr(dir.string(), os::kDropboxIgnoredAttr), "1");
}

TEST(StagingCreate, FailuresOfTheFolder) {
  TempDir tmp;
  const fs::path existing = tmp / "existing";
  fs::create_directories(existing);
  write_file(existing / "keep", "data");
  // An existing folder is refused, never adopted: its content must stay and it must not receive
  // the mark.
  EXPECT_EQ(mark_of(existing), "error: staging_create_failed: exists");
  EXPECT_EQ(read_file(existing / "keep"), "data");
  auto mark = os::get_xattr(existing.string(), os::kDropboxIgnoredAttr);
  // On a volume without user attributes the read itself may fail, so a failed read also passes as
  // no mark.
  EXPECT_FALSE(mark.ok() && mark->has_value());
  write_file(tmp / "file", "");
  EXPECT_EQ(mark_of(tmp / "file"), "error: staging_create_failed: exists");
  // Error 2 is ENOENT: missing parents are not created. Error 20 below is ENOTDIR, from a parent
  // that is a file.
  EXPECT_EQ(mark_of(tmp / "missing" / "dir"), "error: staging_create_failed: os=2");
  EXPECT_EQ(mark_of(tmp / "file" / "dir"), "error: staging_create_failed: os=20");
  // The length of 8 keeps the zero byte inside the string. It must give EINVAL (22), as a C string
  // would end there and name /tmp/a instead.
  EXPECT_EQ(mark_of(std::string("/tmp/a\0b", 8)), "error: staging_create_failed: os=22");
}

// A failed mark is not a failed creation: the call still succeeds and reports the state of the
// mark. Error 95 is EOPNOTSUPP on Linux and gives unsupported, while error 5 and a failure without
// a number give unconfirmed.
TEST(StagingCreate, AFailedMarkKeepsTheFolder) {
  TempDir tmp;
  QM_SKIP_UNLESS(keeps_user_attributes(tmp.str()), kNoUserAttributes);
  struct MarkCase {
    std::string fault;
    std::string mark;
  };
  const MarkCase marks[] = {
      {"preserve.staging.mark=fail:95", "unsupported"},  // the volume refuses user attributes
      {"preserve.staging.mark=fail:5", "unconfirmed"},
      {"preserve.staging.mark=fail", "unconfirmed"},
  };
  int n = 0;
  for (const MarkCase& m : marks) {
    ASSERT_TRUE(os::arm_fault_item(m.fault).ok());
    // The counter supplies the 13th digit, so each name stays well formed and each case gets a new
    // folder.
    const fs::path dir = tmp / (".pvstage_A_170000000000" + std::to_string(n++) + ".tmp");
    EXPECT_EQ(mark_of(dir), R"({"mark":")" + m.mark + R"("})") << m.fault;
    // Faults stay armed for the whole process, so they are cleared before anything else runs.
    os::disarm_all_faults();
    EXPECT_TRUE(fs::is_directory(dir)) << m.fault;  // the folder stays whatever the mark
  }
}

TEST(StagingClear, RemovesTheMarkOfAFolder) {
  TempDir tmp;
  QM_SKIP_UNLESS(keeps_user_attributes(tmp.str()), kNoUserAttributes);
  const fs::path dir = tmp / "nb";
  ASSERT_TRUE(create_marked_staging_dir(dir.string()).ok());
  ASSERT_TRUE(clear_dropbox_ignored_dir(dir.string()).ok());
  EXPECT_FALSE(os::get_xattr(dir.string(), os::kDropboxIgnoredAttr)->has_value());
  EXPECT_TRUE(clear_dropbox_ignored_dir(dir.string()).ok());  // none there
  fs::create_directory_symlink(dir, tmp / "link");
  // The mark was removed above and has to be set again, or the call through the link would have
  // nothing to clear.
  ASSERT_TRUE(os::set_xattr(dir.string(), os::kDropboxIgnoredAttr, "1").ok());
  EXPECT_TRUE(clear_dropbox_ignored_dir((tmp / "link").string()).ok());  // through the link
  EXPECT_FALSE(os::get_xattr(dir.string(), os::kDropboxIgnoredAttr)->has_value());
  write_file(tmp / "file", "");
  EXPECT_EQ(clear_dropbox_ignored_dir((tmp / "file").string()).message(), "not_a_directory");
  EXPECT_EQ(clear_dropbox_ignored_dir((tmp / "gone").string()).message(), "not_a_directory");
}

// A trailing slash or dot is dropped before the name is taken. The root, an empty path, a lone dot
// and a path ending in two dots have no name, and neither has one whose last part is not valid
// UTF-8.
TEST(StagingFinalName, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/v/nb", "nb"},     {"/v/nb/", "nb"},        {"/v/nb/.", "nb"},
      {"nb", "nb"},        {"/", std::nullopt},     {"", std::nullopt},
      {".", std::nullopt}, {"/v/..", std::nullopt}, {"/v/\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(final_path_name(c.path), c.name) << c.path;
}

// Only the folder of a finished notebook may lose its heartbeat files. A path without a usable
// name is refused, and so is a staging folder, even though it exists and holds a heartbeat.
TEST(StagingHeartbeatRemoval, Table) {
  TempDir tmp;
  fs::create_directories(tmp / "Final");
  fs::create_directories(tmp / ".pvstage_Final_1700000000000.tmp");
  write_file(tmp / ".pvstage_Final_1700000000000.tmp" / ".pvheartbeat", "{}");
  write_file(tmp / "file", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/", "invalid_path"},
      {(tmp / "Final" / "..").string(), "invalid_path"},
      {(tmp / ".pvstage_Final_1700000000000.tmp").string(), "not_a_final_notebook_folder"},
      {(tmp / "file").string(), "not_a_directory"},
      {(tmp / "gone").string(), "not_a_directory"},
      {(tmp / "Final").string(), ""},  // neither file there
  };
  for (const Case& c : cases) EXPECT_EQ(remove_final_heartbeat_files(c.path).message(), c.error) << c.path;
  // The refusal must come before the removal, so the heartbeat of the staging folder is still
  // there.
  EXPECT_TRUE(fs::exists(tmp / ".pvstage_Final_1700000000000.tmp" / ".pvheartbeat"));

  write_file(tmp / "Final" / ".pvheartbeat", "{}");
  write_file(tmp / "Final" / ".pvheartbeat.tmp", "{}");
  ASSERT_TRUE(remove_final_heartbeat_files((tmp / "Final").string()).ok());
  EXPECT_TRUE(fs::is_empty(tmp / "Final"));

  // A name that cannot be unlinked (a folder) stops at the first file.
  fs::create_directories(tmp / "Final" / ".pvheartbeat.tmp");
  write_file(tmp / "Final" / ".pvheartbeat", "{}");
  EXPECT_EQ(remove_final_heartbeat_files((tmp / "Final").string()).message(),
            "remove_heartbeat_failed: " + os::error_text(EISDIR));
  // The .tmp file is removed first, so when that fails the heartbeat itself has not been touched
  // yet.
  EXPECT_TRUE(fs::exists(tmp / "Final" / ".pvheartbeat"));
}

// Without replacement, any existing target gives EEXIST. With it, a file gives way, but a folder
// with content does not and gives ENOTEMPTY.
TEST(MoveFileEx, Table) {
  TempDir tmp;
  struct Case {
    std::string name;
    bool dest_file, dest_dir_full, source_dir;
    std::uint8_t flags;
    int err;
  };
  const Case cases[] = {
      {"file to a free name", false, false, false, kMoveNoReplace, 0},
      {"folder to a free name", false, false, true, kMoveNoReplace, 0},
      {"file over a file", true, false, false, kMoveNoReplace, EEXIST},
      {"folder over a folder", false, true, true, kMoveNoReplace, EEXIST},
      {"file replacing a file", true, false, false, kMoveReplaceExisting, 0},
      {"folder replacing a full folder", false, true, true, kMoveReplaceExisting, ENOTEMPTY},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    const fs::path from = dir / "from", to = dir / "to";
    if (c.source_dir) {
      fs::create_directories(from / "inner");
    } else {
      write_file(from, "new");
    }
    if (c.dest_file) write_file(to, "old");
    // The comma operator makes the folder before the file is written into it.
    if (c.dest_dir_full) write_file((fs::create_directories(to), to / "x"), "old");
    const int err = move_file_ex(from.string(), to.string(), c.flags);
    EXPECT_EQ(err, c.err) << c.name;
    // The source must be gone after a success and still in place after a failure.
    EXPECT_EQ(err != 0, fs::exists(from)) << c.name;
    if (err != 0) {
      // EEXIST and ENOTEMPTY both have to count as a taken target, so callers can ask one question
      // for either.
      EXPECT_TRUE(os::is_exists(err)) << c.name;
    } else if (!c.source_dir) {
      EXPECT_EQ(read_file(to), "new") << c.name;
    }
  }
  EXPECT_EQ(move_file_ex((tmp / "none").string(), (tmp / "x").string(), kMoveNoReplace), ENOENT);
  write_file(tmp / "a", "");
  // The target holds a zero byte after the b. Cut off there, the move would have gone to b, so the
  // last two checks make sure that nothing moved.
  EXPECT_EQ(move_file_ex((tmp / "a").string(), (tmp / "b").string() + std::string("\0c", 2), kMoveReplaceExisting),
            EINVAL);
  EXPECT_TRUE(fs::exists(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "b"));
}

}  // namespace
}  // namespace quillmar::preserve
