/*
 * Checks how a drive's namespace is built from resource rows, folder rows and a listing of the
 * note's data folder. A typical test lays out files in a temporary directory, lists the note
 * folder, passes the listing and the rows to build_drive_context, then reads the resulting file
 * map, folder map or shard state. Files must be on disk before the build, because the listing is
 * taken just ahead of it. A few helpers, such as the time conversion and the key assignment, are
 * called directly.
 */
#include "quillmar/drive/drive_context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "drive_fixture.h"
#include "quillmar/drive/path_segments.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/text.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;
using records::ResourceFolder;
using records::ResourceMeta;
using testing::TempDir;

// Leaves both times and the shard number unset; tests that need them assign them on the returned
// row.
ResourceMeta meta(std::string id, std::string name, std::optional<std::string> folder = std::nullopt) {
  ResourceMeta m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.mime_type = "image/png";
  m.size = 3;
  m.folder = std::move(folder);
  return m;
}

class Context : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a fault left armed does not reach the next
  // test.
  void TearDown() override { os::disarm_all_faults(); }
  std::string note() const { return (dir / "parent/note").string(); }
  // A refused build is recorded as a failure and gives null, so callers assert the pointer before
  // using it. The note folder is created first, so a test that put nothing there, or removed it,
  // lists an empty folder.
  std::unique_ptr<DriveFileSystem> build(std::vector<ResourceMeta> metas, std::vector<ResourceFolder> folders = {}) {
    fs::create_directories(note());
    DataDirListing listing = winfsp_list_data_dir(note(), 10);
    DriveMountInputs in{nullptr, note(), dir.str(), std::nullopt, ".enc", std::move(metas), std::move(folders)};
    auto built = build_drive_context(in, listing, DriveShared{});
    EXPECT_TRUE(built.ok()) << built.status().message();
    return built.ok() ? std::move(*built) : nullptr;
  }
  // The read guard is a temporary that is gone once this returns, so the reference holds only
  // while the drive lives and its entry stays in place. The key is the lower-cased path with its
  // leading backslash.
  const DriveEntry& file(DriveFileSystem& d, const std::string& key) { return (*d.files.read())->at(key); }
  TempDir dir;
};

TEST_F(Context, FindsEachEncryptedFile) {
  const fs::path n = dir / "parent/note";
  put(n / "res_0001/one.enc");
  put(n / "res_12/twelve.enc");
  put(n / "res_/plain.enc");
  put(n / "RES_0003/upper.enc");
  put(n / "ab/ABx.enc");
  put(n / "res_0007/seven.enc");
  put(n / "seven.enc");
  put(dir / "parent/only_parent.enc");
  put(dir / "elsewhere/target.enc");
  fs::create_symlink(dir / "elsewhere/target.enc", n / "linked.enc");
  fs::path deep = n;
  // Ten nested folders put the file at level eleven, one past the depth of 10 that build() gives
  // the listing.
  for (int i = 1; i <= 10; ++i) deep /= "d" + std::to_string(i);
  put(deep / "deep.enc");
  struct Case {
    std::string id;
    std::optional<std::uint32_t> shard;
    std::string expected;  // below the note folder's parent
  } cases[] = {
      {"one", std::nullopt, "note/res_0001/one.enc"},      // a shard folder of the listing
      {"twelve", 12, "note/res_12/twelve.enc"},            // res_0012 absent, then the listing's shards
      {"plain", std::nullopt, "note/res_/plain.enc"},      // found by name anywhere in the listing
      {"upper", std::nullopt, "note/RES_0003/upper.enc"},  // the same
      {"ABx", std::nullopt, "note/ab/ABx.enc"},            // the two-character folder
      {"seven", 7, "note/res_0007/seven.enc"},             // the numbered folder comes first
      {"only_parent", std::nullopt, "only_parent.enc"},
      {"linked", std::nullopt, "note/linked.enc"},
      {"deep", std::nullopt, "note/deep.enc"},  // 11 levels down: not found, shown all the same
      {"missing", std::nullopt, "note/missing.enc"},
  };
  std::vector<ResourceMeta> metas;
  for (const auto& c : cases) {
    metas.push_back(meta(c.id, c.id + ".png"));
    metas.back().res_shard_num = c.shard;
  }
  auto d = build(metas);
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    // Only the key is lower-cased: "ABx" is looked up as "\abx.png", while its encrypted path
    // still ends in "ABx.enc". For "linked" the path is the link itself, not its target.
    EXPECT_EQ(file(*d, "\\" + records::ascii_lower(c.id) + ".png").enc_path, (dir / "parent" / c.expected).string())
        << c.id;
  }
}

TEST_F(Context, FailedListingSearchesTheDisk) {
  put(dir / "parent/note/x/y/hidden.enc");
  // Must be armed before build(), which takes the listing. The single failure is spent there, so
  // the later search can open x/y; without that search the entry would point at note/hidden.enc,
  // as "missing" does in the test above.
  os::arm_fault_errno("drive.list_dir.open", EACCES, 1, 2);  // note, x, then x/y fails
  ::testing::internal::CaptureStderr();
  auto d = build({meta("hidden", "h.png")});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  EXPECT_EQ(file(*d, "\\h.png").enc_path, note() + "/x/y/hidden.enc");
}

TEST_F(Context, NamesFoldersAndCollisions) {
  auto d = build(
      {
          meta("1", "a.png", "/Docs/Sub"),
          meta("2", "a.png", "/Docs/Sub"),
          meta("3", "A.PNG", "Docs/Sub/"),
          meta("4", "x"),
          meta("5", "x"),
          meta("6", "docs"),
          meta("7", "photo.jpg", "/Reports/2024"),
          meta("8", "a.tar.gz"),
          meta("9", "a.tar.gz"),
          meta("10", ".env"),
          meta("11", ".env"),
          meta("12", "README", "/"),
          meta("13", "README"),
          meta("dup", "first.png"),
          meta("dup", "last.png"),
          meta("14", "Σ.txt", "/ΑΒ"),
      },
      {{"f1", "/Docs/Sub", std::nullopt, "Reports"},
       {"f2", "/x_1", std::nullopt, std::nullopt},
       {"f3", "//Docs//", std::nullopt, "Docs"}});
  ASSERT_TRUE(d);
  auto folders = d->folders.read();
  // A folder row supplies the display name, or its last path segment when it has none, as with
  // "x_1". Folders known only from a file's path are named by their lower-cased key, so
  // "/Reports/2024" gives "reports".
  EXPECT_EQ(**folders, (FolderMap{{"\\docs", "Docs"},
                                  {"\\docs\\sub", "Reports"},
                                  {"\\x_1", "x_1"},
                                  {"\\reports", "reports"},
                                  {"\\reports\\2024", "2024"},
                                  {"\\αβ", "αβ"}}));
  // Rows claim names in list order, ignoring case, and orig is set only when a file was renamed.
  // The second "x" tries x_1, finds a folder there and takes x_2, yet the file "docs" keeps its
  // plain name beside the folder "Docs". The number goes before the last dot, but a leading dot
  // starts no extension, hence ".env_1".
  struct Case {
    std::string key, name;
    std::optional<std::string> orig;
  } cases[] = {
      {"\\docs\\sub\\a.png", "a.png", std::nullopt},
      {"\\docs\\sub\\a_1.png", "a_1.png", "a.png"},
      {"\\docs\\sub\\a_2.png", "A_2.PNG", "A.PNG"},  // a trailing "/" is the same folder
      {"\\x", "x", std::nullopt},
      {"\\x_2", "x_2", "x"},  // x_1 is a folder
      {"\\docs", "docs", std::nullopt},
      {"\\reports\\2024\\photo.jpg", "photo.jpg", std::nullopt},
      {"\\a.tar_1.gz", "a.tar_1.gz", "a.tar.gz"},
      {"\\.env_1", ".env_1", ".env"},
      {"\\readme_1", "README_1", "README"},
      {"\\last.png", "last.png", std::nullopt},
      {"\\αβ\\σ.txt", "Σ.txt", std::nullopt},  // full Unicode lower-casing
  };
  auto files = d->files.read();
  EXPECT_EQ((*files)->size(), 15u);  // of the two "dup" only the last
  for (const auto& c : cases) {
    auto it = (*files)->find(c.key);
    ASSERT_NE(it, (*files)->end()) << c.key;
    EXPECT_EQ(it->second.name, c.name) << c.key;
    EXPECT_EQ(it->second.orig_name, c.orig) << c.key;
  }
  EXPECT_FALSE((*files)->contains("\\first.png"));
}

TEST_F(Context, GivesUpAfter999Candidates) {
  std::vector<ResourceMeta> metas;
  // The inclusive bound makes 1001 rows: row 0 keeps "n", rows 1 to 999 take n_1 to n_999, and row
  // 1000 gets an empty slot.
  for (int i = 0; i <= 1000; ++i) metas.push_back(meta(std::to_string(i), "n"));
  auto slots = assign_file_keys(metas, {});
  EXPECT_EQ(slots[999]->second, "n_999");
  EXPECT_FALSE(slots[1000]);
}

TEST_F(Context, RefusesIdsAndExtensionsThatLeaveTheFolder) {
  // build() expects success, so this test prepares the folder and listing itself and shares them
  // among the cases.
  fs::create_directories(note());
  DataDirListing listing = winfsp_list_data_dir(note(), 10);
  // The explicit length keeps the NUL inside the string; without it the id would end at "a" and be
  // an ordinary one.
  for (std::string id : std::vector<std::string>{"", ".", "..", "../../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    DriveMountInputs in{nullptr, note(), dir.str(), std::nullopt, ".enc", {meta(id, "n")}, {}};
    auto built = build_drive_context(in, listing, DriveShared{});
    ASSERT_FALSE(built.ok()) << id;
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message open.
    EXPECT_EQ(built.status().message().rfind("invalid args `resourceMetas` for command `mount_winfsp_drive`: ", 0), 0u);
  }
  for (std::string ext : std::vector<std::string>{"/x", ".a\\b", std::string(".\0", 2)}) {
    DriveMountInputs in{nullptr, note(), dir.str(), std::nullopt, ext, {meta("ok", "n")}, {}};
    auto built = build_drive_context(in, listing, DriveShared{});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.status().message().rfind("invalid args `fileExtension` for command `mount_winfsp_drive`: ", 0), 0u);
  }
}

TEST_F(Context, Times) {
  EXPECT_EQ(filetime_from_ms(0), 0u);
  EXPECT_EQ(filetime_from_ms(-5), 0u);
  // FILETIME counts 100 ns units from 1601, so 1 ms is the 1970 offset 116444736000000000 plus
  // 10000. Zero and negative input give 0 instead of that offset, and a result too large for 64
  // bits stops at the maximum.
  EXPECT_EQ(filetime_from_ms(1), 116444736000010000u);
  EXPECT_EQ(filetime_from_ms(INT64_MAX), UINT64_MAX);
  put(dir / "parent/note/disk.enc");
  // One nanosecond short of the next full second, so rounding instead of cutting to milliseconds
  // would show up as 1704067201000.
  set_mtime(dir / "parent/note/disk.enc", 1704067200999999999LL);
  auto both = meta("both", "both");
  both.created_at_ms = 0;
  both.updated_at_ms = 1000;
  auto only_updated = meta("disk", "disk");
  // With no creation time beside it, this value is passed over and the modified time comes from
  // the file on disk.
  only_updated.updated_at_ms = 5;
  auto d = build({both, only_updated, meta("none", "none")});
  ASSERT_TRUE(d);
  EXPECT_EQ(file(*d, "\\both").created, 0u);
  EXPECT_EQ(file(*d, "\\both").modified, filetime_from_ms(1000));
  EXPECT_EQ(file(*d, "\\disk").modified, filetime_from_ms(1704067200999));  // whole milliseconds
  EXPECT_EQ(file(*d, "\\none").created, kFolderCreationTime);               // no file, no times
  EXPECT_EQ(file(*d, "\\none").modified, kFolderCreationTime);
  auto files = d->files.read();
  // The root takes the time of "disk", which is later than the 1000 ms of "both"; a path with no
  // files below it gets the constant.
  EXPECT_EQ(folder_time("\\", **files), filetime_from_ms(1704067200999));
  EXPECT_EQ(folder_time("\\empty", **files), kFolderCreationTime);
}

TEST_F(Context, DisplayPaths) {
  auto d = build({meta("1", "Pic.png", "/Docs/Sub")}, {{"f", "/Docs/Sub", std::nullopt, "Reports"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(key_display_path(*d, std::string("\\Given"), "\\docs", std::nullopt), "\\Given");
  EXPECT_EQ(key_display_path(*d, std::nullopt, "\\\\", std::nullopt), "\\");
  // Folder segments use the folder map: "\docs" has no row of its own and stays lower-case, while
  // "\docs\sub" shows as "Reports". The last segment comes from the name passed in, so without one
  // the next check keeps "sub".
  EXPECT_EQ(key_display_path(*d, std::nullopt, "\\docs\\sub\\pic.png", std::string("Pic.png")),
            "\\docs\\Reports\\Pic.png");
  EXPECT_EQ(key_display_path(*d, std::nullopt, "\\docs\\sub", std::nullopt), "\\docs\\sub");
}

TEST_F(Context, ShardState) {
  const fs::path n = dir / "parent/note";
  fs::create_directories(n / "res_0003");
  for (int i = 0; i < 4999; ++i) put(n / "res_0012" / ("r" + std::to_string(i) + ".enc"), "");
  // None of these three counts towards the fill: a "_th" stem, another extension and a leading
  // dot.
  for (const char* other : {"r1_th.enc", "r2.png", ".r3.enc"}) put(n / "res_0012" / other, "");
  struct Case {
    int extra;
    std::uint32_t number, fill;
  } cases[] = {{0, 12, 4999}, {1, 13, 0}};
  // The cases share one folder and must run in this order. At 4999 counted files shard 12 is still
  // current; the extra file makes 5000, so the state moves on to shard 13 with a fill of 0.
  for (const auto& c : cases) {
    for (int i = 0; i < c.extra; ++i) put(n / "res_0012/last.enc", "");
    auto d = build({});
    ASSERT_TRUE(d);
    auto shard = d->shard.lock();
    EXPECT_EQ((*shard)->number, c.number);
    EXPECT_EQ((*shard)->fill, c.fill);
  }
  // build() recreates the folder empty, and with no shard folders the numbering starts at 1.
  fs::remove_all(n);
  auto d = build({});
  EXPECT_EQ((**d->shard.lock()).number, 1u);
  EXPECT_EQ((**d->shard.lock()).fill, 0u);
}

// The extension is removed before the stem is tested for "_th", so "a_th" is rejected even when
// the extension is empty.
TEST_F(Context, CountedResourceFiles) {
  struct Case {
    const char* name;
    const char* ext;
    bool counted;
  } cases[] = {
      {"a.enc", ".enc", true}, {"a_th.enc", ".enc", false}, {"a.png", ".enc", false}, {".a.enc", ".enc", false},
      {"", "", true},          {"", ".enc", false},         {"a_th", "", false}};
  for (const auto& c : cases) EXPECT_EQ(is_counted_resource_file(c.name, c.ext), c.counted) << c.name;
}

}  // namespace
}  // namespace quillmar::drive
