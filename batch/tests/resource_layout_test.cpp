// The resource layouts on real note folders: the name rules and orders, the shard and
// flatten moves, the numbered-folder state and migration, their fault points and log lines,
// and the commands behind the real dispatcher.
#include "quillmar/batch/resource_layout.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "quillmar/batch/commands.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::batch {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Every file and folder below `root`, as relative paths ("ab/" for a folder).
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The default iterator options do not descend into linked folders, so a tree holding a link
  // lists the link and nothing behind it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory() looks through a link, hence the second test: a link to a folder is listed
    // without the slash.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// A notebook root holding one note folder "n" with the given files below its ._data.
struct Note {
  // Names ending in "/" become empty folders, the others files. Without `notebook` the root lacks
  // .notebookinfo, which the migration's guard refuses.
  explicit Note(std::initializer_list<std::string> files, bool notebook = true) {
    if (notebook) write_file(root / ".notebookinfo", "{}");
    fs::create_directories(data());
    for (const auto& f : files) {
      if (f.ends_with("/")) {
        fs::create_directories(data() / f);
      } else {
        fs::create_directories((data() / f).parent_path());
        // Each file contains its own starting path, so reading it after a move tells where it came
        // from.
        write_file(data() / f, f);
      }
    }
  }
  fs::path folder() const { return root / "n"; }
  fs::path data() const { return root / "n" / "._data"; }
  TempDir root;
};

// Faults are armed through free functions and can outlast a test that leaves early on a failed
// ASSERT. Disarming here keeps them out of the next test.
struct Layout : ::testing::Test {
  void TearDown() override { os::disarm_all_faults(); }
};

TEST(ResourceNames, IdsThumbnailsAndOrders) {
  // The id is the name up to its last dot, less one "_th" at the end: "a.b_th.c" gives "a.b_th",
  // then "a.b". One suffix goes at most, so "abcdef_th_th.dat" keeps the first, and "_kth" or
  // "_TH" does not match.
  const std::pair<const char*, const char*> ids[] = {{"abcdef.dat", "abcdef"},
                                                     {"abcdef_th.dat", "abcdef"},
                                                     {"abcdef_kth.dat", "abcdef_kth"},
                                                     {"abc.tar.gz", "abc.tar"},
                                                     {"abcdef_th", "abcdef"},
                                                     {"a.b_th.c", "a.b"},
                                                     {"abcdef_th_th.dat", "abcdef_th"},
                                                     {".hidden", ""},
                                                     {"_th.dat", ""},
                                                     {"x.", "x"},
                                                     {"abcdef_TH.dat", "abcdef_TH"}};
  for (const auto& [name, id] : ids) EXPECT_EQ(resource_id_from_file_name(name), id) << name;
  for (const char* thumb : {"abcdef_th.dat", "abcdef_th"}) EXPECT_TRUE(is_thumbnail_name(thumb)) << thumb;
  // ".x_th" is no thumbnail although it ends in "_th": its last dot is the leading one, so the
  // part before it is empty.
  for (const char* body : {"abcdef_kth.dat", "abcdef.dat", ".x_th", "th.dat"}) EXPECT_FALSE(is_thumbnail_name(body));

  // A thumbnail goes where its body went during the migration, so bodies have to sort ahead of
  // thumbnails.
  std::vector<std::string> names = {"t1_th.png", "b1.png", "t2_th.png", "b2.png"};
  std::stable_sort(names.begin(), names.end(), [](auto& a, auto& b) { return compare_resource_names(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"b1.png", "b2.png", "t1_th.png", "t2_th.png"}));
  // Children come before their parents, so a folder can be emptied and removed before the one
  // holding it is tried. "d/a" and "d/x" are equally deep and follow the names.
  std::vector<std::string> paths = {"d/a", "d/a/b/c", "d/x", "d/a/b"};
  std::stable_sort(paths.begin(), paths.end(), [](auto& a, auto& b) { return compare_paths_deepest_first(a, b); });
  EXPECT_EQ(paths, (std::vector<std::string>{"d/a/b/c", "d/a/b", "d/a", "d/x"}));

  // Six characters before the extension are accepted, five and thirteen refused. "resources" and
  // "Thumbs" are refused though their lengths lie between those. The extension is compared with
  // its case, and an empty one asks for names without a dot.
  struct Case {
    const char* name;
    const char* ext;
    bool candidate;
  } cases[] = {
      {"abcdef.dat", ".dat", true},
      {"ABcdef.dat", ".dat", true},
      {"abcdef_th.dat", ".dat", true},
      {"abcde.dat", ".dat", false},
      {"abcdefghijklm.dat", ".dat", false},
      {"abc.def.dat", ".dat", false},
      {"abcdef.DAT", ".dat", false},
      {"note.dat", ".dat", false},
      {"resources.dat", ".dat", false},
      {".noteinfo", ".dat", false},
      {"abcdef.dat.bak", ".dat", false},
      {"abcdef.tmp", ".dat", false},
      {"abcdef_kth.dat", ".dat", false},
      {"Thumbs.db", ".db", false},
      {"abcdef", "", true},
      {"abcdef_th", "", true},
      {"abc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shard_candidate_name(c.name, c.ext), c.candidate) << c.name << c.ext;
}

TEST_F(Layout, ShardMovesOnceIntoTwoCharacterFolders) {
  Note note({"abcdef.dat", "ABcdef.dat", "abcdef_th.dat", "abcde.dat", "note.dat", "resources.dat", ".noteinfo",
             "abcdef.dat.bak", "abcdef_kth.dat", "xyzxyz.dat", "xy/xyzxyz.dat"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(shard_encrypted_resources(note.folder(), ".dat").ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The folder name is the first two characters in lower case while the file keeps its own, so
  // abcdef.dat and ABcdef.dat share "ab/" as two files. This expectation needs a case-sensitive
  // file system.
  EXPECT_EQ(tree(note.data()),
            (std::set<std::string>{".shard_v1", "ab/", "ab/abcdef.dat", "ab/ABcdef.dat", "ab/abcdef_th.dat",
                                   "abcde.dat", "note.dat", "resources.dat", ".noteinfo", "abcdef.dat.bak",
                                   "abcdef_kth.dat", "xyzxyz.dat", "xy/", "xy/xyzxyz.dat"}));
  EXPECT_NE(log.find("[shard] skip collision: " + (note.data() / "xy/xyzxyz.dat").string()), std::string::npos) << log;
  // The marker is written even though a collision left xyzxyz.dat behind, so a later run will not
  // try that file again.
  EXPECT_EQ(testing::read_file(note.data() / ".shard_v1"), "shard_v1\n");
  EXPECT_EQ(testing::read_file(note.data() / "xy/xyzxyz.dat"), "xy/xyzxyz.dat");  // the target is left alone

  // The marker makes the next run a no-op; an empty extension takes names without a dot.
  write_file(note.data() / "qwerty.dat", "x");
  ASSERT_TRUE(shard_encrypted_resources(note.folder(), ".dat").ok());
  EXPECT_TRUE(fs::exists(note.data() / "qwerty.dat"));
  Note bare({"qwerty", "qwerty_th", "short"});
  ASSERT_TRUE(shard_encrypted_resources(bare.folder(), "").ok());
  EXPECT_EQ(tree(bare.data()), (std::set<std::string>{".shard_v1", "qw/", "qw/qwerty", "qw/qwerty_th", "short"}));

  // A note without a ._data folder is a success that creates nothing, not even the marker.
  TempDir no_data;
  ASSERT_TRUE(shard_encrypted_resources(no_data.str(), ".dat").ok());
  EXPECT_TRUE(fs::is_empty(no_data.path()));
}

TEST_F(Layout, FlattenBringsFilesUpAndResumesAfterAFailedMove) {
  // Two files of one name in two shard folders: the first in walk order (the listing's
  // order) comes up, the other one stays as a collision.
  Note note({"ab/abcdef.dat", "ab/.manifest", "cd/cdcdcd.dat", "cd/readme.txt", "ef/deep/efefef_kth.dat",
             "gh/abcdef.dat", ".manifest"});
  // The fault is never disarmed before the second run, which must succeed, so it has to be used up
  // by the first rename.
  os::arm_fault_errno("layout.rename", EIO, 1);
  Status first = flatten_encrypted_resources(note.folder(), ".dat");
  ASSERT_FALSE(first.ok());
  // Which file is tried first depends on the listing order, so just the start and the end of the
  // message are fixed.
  EXPECT_TRUE(first.message().starts_with("rename失敗 " + note.data().string() + "/")) << first.message();
  EXPECT_TRUE(first.message().ends_with(": Input/output error (os error 5)")) << first.message();
  EXPECT_FALSE(fs::exists(note.data() / ".flat_v1"));
  EXPECT_TRUE(fs::exists(note.data() / "ab/.manifest"));  // no clean-up after a failed move

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flatten_encrypted_resources(note.folder(), ".dat").ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto t = tree(note.data());
  // Either "ab" or "gh" may come first in the listing. The folder that still holds its abcdef.dat
  // lost the collision, and the expectations below follow from it.
  const std::string kept = t.count("ab/abcdef.dat") ? "ab" : "gh";
  // efefef_kth.dat comes up although sharding refuses such names. The .manifest inside "ab" is
  // gone even when that folder stays, while the one directly in ._data is kept; "cd" survives
  // because of readme.txt.
  EXPECT_EQ(t, (std::set<std::string>{".flat_v1", ".manifest", "abcdef.dat", "cdcdcd.dat", "efefef_kth.dat", "cd/",
                                      "cd/readme.txt", kept + "/", kept + "/abcdef.dat"}));
  // The contents prove that the file brought up is the other folder's and was not overwritten: if
  // "ab" kept its copy, the text is "gh/abcdef.dat".
  EXPECT_EQ(testing::read_file(note.data() / "abcdef.dat"), (kept == "ab" ? "gh" : "ab") + std::string("/abcdef.dat"));
  EXPECT_NE(log.find("[flatten] skip collision: " + (note.data() / "abcdef.dat").string()), std::string::npos);
  EXPECT_EQ(testing::read_file(note.data() / ".flat_v1"), "flat_v1\n");
}

TEST_F(Layout, AWalkNeverFollowsALink) {
  Note note({"ab/abcdef.dat"});
  TempDir outside;
  // The six-character name would qualify for a move, so nothing but the link keeps it outside.
  // Following the link would pull a foreign file into the note.
  write_file(outside / "zzzzzz.dat", "outside");
  fs::create_directory_symlink(outside.path(), note.data() / "ln");
  ASSERT_TRUE(flatten_encrypted_resources(note.folder(), ".dat").ok());
  EXPECT_TRUE(fs::exists(outside / "zzzzzz.dat"));
  EXPECT_FALSE(fs::exists(note.data() / "zzzzzz.dat"));
  EXPECT_TRUE(fs::is_symlink(note.data() / "ln"));
}

// The answer is true when a migration is needed: a marker is missing, or a two-character folder
// still holds a visible file that is no backup. Names without an extension count too. "é1" is two
// characters but three bytes in UTF-8 and is not taken for a shard folder.
TEST(ResShardState, AnswersFromMarkersAndLeftovers) {
  struct Case {
    std::vector<std::string> files;
    bool needed;
  } cases[] = {
      {{}, true},
      {{".res_shard_v1"}, true},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/"}, false},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/x.png"}, true},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/.x.png"}, false},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/x.png.bak"}, false},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/sub/"}, false},
      {{".res_shard_v1", ".res_named_shard_v1", "ab/abc"}, true},
      {{".res_shard_v1", ".res_named_shard_v1", "abc/x.png", "é1/x.png", "loose.png", "res_0001/x.png.bak"}, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) {
      // For "ab/" the parent path is "ab" itself, so this line also creates the folders that are
      // listed without a file.
      fs::create_directories((root / "._data" / f).parent_path());
      if (!f.ends_with("/")) write_file(root / "._data" / f, "x");
    }
    // The case with no files needs an empty ._data, which answers true; a missing one, checked
    // after the loop, answers false.
    fs::create_directories(root / "._data");
    EXPECT_EQ(res_shard_state((root / "._data").string()), c.needed) << ::testing::PrintToString(c.files);
  }
  TempDir none;
  EXPECT_FALSE(res_shard_state((none / "._data").string()));
}

using Placed = std::vector<std::pair<std::string, std::uint32_t>>;
// Placements come back in an order that may depend on the directory listing, so they are sorted by
// id before being compared.
Placed sorted(Placed p) {
  std::sort(p.begin(), p.end());
  return p;
}

TEST_F(Layout, MigrationPlacesBodiesFirstAndKeepsThumbnailsWithThem) {
  // With cap 1 each body opens a folder of its own (in listing order) and its thumbnail
  // follows it there.
  Note note({"ab/x.png", "ab/x_th.png", "ab/y.png", "ab/y_th.png"});
  // The .png files move although the extension passed is ".dat", so that argument does not limit
  // what is gathered from two-character folders.
  auto placed = migrate_note_to_res_shard(note.folder(), ".dat", 1, note.root.str());
  ASSERT_TRUE(placed.ok()) << placed.status().message();
  const Placed got = sorted(*placed);
  // Each pair is a resource id and its folder number. A thumbnail shares its body's id and adds no
  // entry, so four files give two pairs.
  ASSERT_EQ(got.size(), 2U);
  // Either body may be listed first, so the test accepts both assignments of 1 and 2 and builds
  // the expected tree from the answer.
  EXPECT_EQ(std::set<std::uint32_t>({got[0].second, got[1].second}), (std::set<std::uint32_t>{1, 2}));
  const std::string x = fmt::format("res_{:04}/", got[0].second), y = fmt::format("res_{:04}/", got[1].second);
  EXPECT_EQ(tree(note.data()), (std::set<std::string>{".res_shard_v1", ".res_named_shard_v1", x, x + "x.png",
                                                      x + "x_th.png", y, y + "y.png", y + "y_th.png"}));
  EXPECT_EQ(testing::read_file(note.data() / ".res_shard_v1"), "res_shard_v1\n");
  EXPECT_EQ(testing::read_file(note.data() / ".res_named_shard_v1"), "res_named_shard_v1\n");
  // Nothing left to do: the same answer, nothing changes.
  auto again = migrate_note_to_res_shard(note.folder(), ".dat", 1, note.root.str());
  ASSERT_TRUE(again.ok());
  // The finished note must still report its placements; an empty answer would lose the numbers for
  // a caller that asks twice.
  EXPECT_EQ(sorted(*again), got);
}

TEST_F(Layout, MigrationFillsOnlyFromTheLastFolderAndGathersNamedTrees) {
  // res_0003 is full at cap 2 (thumbnails do not count); a thumbnail follows its body into a
  // full folder; res_12 and res_99999999999 are named folders; misc/sub goes before misc.
  Note note({"res_0001/a.png", "res_0002/x.png", "res_0003/b.png", "res_0003/c.png", "res_0003/c_th.png", "ab/x_th.png",
             "ab/d.png", "res_12/e.png", "res_99999999999/f.png", "misc/sub/g.png", "misc/h.png", "abcdef.dat",
             "note.dat", "ij/.hidden", "kl/"});
  ::testing::internal::CaptureStderr();
  auto placed = migrate_note_to_res_shard(note.folder(), ".dat", 2, note.root.str());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(placed.ok()) << placed.status().message();
  const Placed got = sorted(*placed);
  // A body already in a numbered folder keeps its number and is reported beside the newly placed
  // ones.
  EXPECT_EQ(got[0], (std::pair<std::string, std::uint32_t>{"a", 1}));
  auto number = [&](const std::string& id) {
    for (const auto& [i, n] : got)
      if (i == id) return n;
    // 0 means the id was not reported. Folder numbers start at 1, so a missing id fails the
    // comparisons below instead of passing unnoticed.
    return 0U;
  };
  EXPECT_EQ(number("x"), 2U);
  EXPECT_EQ(number("c"), 3U);
  // Its body was already in res_0002, so the thumbnail leaves "ab" for that folder rather than for
  // the one being filled.
  EXPECT_TRUE(fs::exists(note.data() / "res_0002/x_th.png"));
  // res_0001 and res_0002 have room for one more body each, but filling looks at the last folder,
  // res_0003, which is full. The six new bodies therefore start at 4.
  for (const char* id : {"d", "e", "f", "g", "h", "abcdef"}) EXPECT_GE(number(id), 4U) << id;
  const auto t = tree(note.data());
  // Emptied folders are removed, including "kl", which was empty from the start. "res_12" lacks
  // the four-digit form and 99999999999 exceeds 32 bits, so both are gathered like "misc" instead
  // of being kept as numbered folders.
  for (const char* gone : {"ab/", "res_12/", "res_99999999999/", "misc/", "kl/"}) EXPECT_EQ(t.count(gone), 0U) << gone;
  EXPECT_EQ(t.count("ij/.hidden"), 1U);  // a shard folder holding a hidden file stays
  EXPECT_EQ(t.count("note.dat"), 1U);
  EXPECT_EQ(t.count("res_0000/"), 0U);
}

TEST_F(Layout, MigrationBringsBackupsHomeAndRespectsItsGuards) {
  {
    // Both markers are present and no two-character folder is left, so no migration is needed;
    // backups are still moved out of res_0001 on such a run.
    Note note({".res_shard_v1", ".res_named_shard_v1", "res_0001/x.png", "res_0001/x.png.bak", "res_0001/y.png.bak",
               "y.png.bak"});
    ::testing::internal::CaptureStderr();
    auto placed = migrate_note_to_res_shard(note.folder(), ".dat", 0, note.root.str());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A backup whose target exists is logged and left in place; it does not make the call fail.
    ASSERT_TRUE(placed.ok());
    EXPECT_TRUE(fs::exists(note.data() / "x.png.bak"));
    EXPECT_FALSE(fs::exists(note.data() / "res_0001/x.png.bak"));
    EXPECT_TRUE(fs::exists(note.data() / "res_0001/y.png.bak"));
    EXPECT_NE(log.find("[res_shard] bak回収スキップ（宛先既存）: " + (note.data() / "y.png.bak").string()),
              std::string::npos)
        << log;
  }
  {
    // Needed, but the root is no notebook's, or the folder lies elsewhere: nothing moves.
    Note plain({"ab/x.png"}, false);
    // This root has no .notebookinfo. The next call names a real notebook root, but one that does
    // not contain the note's folder; both get the same text.
    auto refused = migrate_note_to_res_shard(plain.folder(), ".dat", 0, plain.root.str());
    EXPECT_EQ(refused.status().message(), "notebook_root_not_writable");
    Note other({});
    EXPECT_EQ(migrate_note_to_res_shard(plain.folder(), ".dat", 0, other.root.str()).status().message(),
              "notebook_root_not_writable");
    EXPECT_TRUE(fs::exists(plain.data() / "ab/x.png"));
    // A root of spaces counts as missing and gets a text of its own, different from a root that is
    // given but unsuitable.
    EXPECT_EQ(migrate_note_to_res_shard(plain.folder(), ".dat", 0, "   ").status().message(), "notebook_root_required");
    TempDir empty;
    // This root is no notebook either, yet the call succeeds: a note without ._data has nothing to
    // move and is answered before that guard applies.
    auto none = migrate_note_to_res_shard(empty.str(), ".dat", 0, empty.str());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fs::is_empty(empty.path()));
  }
}

TEST_F(Layout, MigrationFaultsKeepFilesAndAnswerTheirTexts) {
  {
    Note note({"ab/x.png"});
    ASSERT_TRUE(os::arm_fault_item("layout.marker=fail").ok());
    auto placed = migrate_note_to_res_shard(note.folder(), ".dat", 0, note.root.str());
    EXPECT_TRUE(placed.status().message().starts_with("flagファイル書き込み失敗: ")) << placed.status().message();
    // The file has already moved when the marker fails, so markers come after the moves. As they
    // are missing, the state still says a migration is needed and the next run can finish the job.
    EXPECT_TRUE(fs::exists(note.data() / "res_0001/x.png"));
    EXPECT_TRUE(res_shard_state(note.data().string()));
    // The next block expects a different failure, so the marker fault must not reach into it.
    os::disarm_all_faults();
  }
  {
    Note note({"ab/x.png"});
    ASSERT_TRUE(os::arm_fault_item("layout.rename=fail:16").ok());
    ::testing::internal::CaptureStderr();
    auto placed = migrate_note_to_res_shard(note.folder(), ".dat", 0, note.root.str());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Unlike flattening, which stops at a failed rename, the migration logs the file, skips it and
    // succeeds. The file stays where it was and is absent from the answer, so no caller is told of
    // a folder that does not hold it.
    ASSERT_TRUE(placed.ok());
    EXPECT_TRUE(placed->empty());
    EXPECT_TRUE(fs::exists(note.data() / "ab/x.png"));
    EXPECT_NE(log.find("[res_shard] rename失敗 " + (note.data() / "ab/x.png").string() + " -> " +
                       (note.data() / "res_0001/x.png").string() + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(os error 16) — スキップ"), std::string::npos) << log;
  }
}

TEST_F(Layout, CommandsAnswerThroughTheDispatcher) {
  // No state is registered, so these commands have to work from their arguments and the disk
  // alone.
  quillmar::testing::CommandHost host([](shell::StateRegistry&) {}, register_layout_commands);
  Note note({"ab/x.png"});
  const std::string folder = note.folder().string();
  EXPECT_EQ(host.call("res_shard_migration_needed", {{"noteFolderPath", folder}}), "true");
  // The pairs reach the caller as two-element JSON arrays. A cap of 0 is accepted and still places
  // the body in folder 1.
  EXPECT_EQ(
      host.call(
          "migrate_resources_to_res_shard",
          {{"noteFolderPath", folder}, {"fileExt", ".dat"}, {"resShardCap", 0}, {"notebookRoot", note.root.str()}}),
      R"([["x",1]])");
  EXPECT_EQ(host.call("res_shard_migration_needed", {{"noteFolderPath", folder}}), "false");
  // Commands that return no value answer "null" on success.
  EXPECT_EQ(host.call("shard_encrypted_resources_for_note", {{"noteFolderPath", folder}, {"fileExt", ".dat"}}), "null");
  EXPECT_EQ(host.call("flatten_encrypted_resources_for_note", {{"noteFolderPath", folder}, {"fileExt", ".dat"}}),
            "null");
  // A negative cap is refused while the arguments are read, so the reply names `resShardCap` and
  // not the unsuitable root "/".
  const std::string refused =
      host.call("migrate_resources_to_res_shard",
                {{"noteFolderPath", folder}, {"fileExt", ".dat"}, {"resShardCap", -1}, {"notebookRoot", "/"}});
  EXPECT_TRUE(refused.starts_with("err:invalid args `resShardCap` for command `migrate_resources_to_res_shard`: "))
      << refused;
  // A missing argument is refused in the same form as a wrong one, with the argument and the
  // command named.
  EXPECT_TRUE(host.call("shard_encrypted_resources_for_note", {{"noteFolderPath", folder}})
                  .starts_with("err:invalid args `fileExt` for command `shard_encrypted_resources_for_note`: "));
}

}  // namespace
}  // namespace quillmar::batch
