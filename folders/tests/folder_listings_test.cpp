// Folder information, the resource listings, the data-folder scan and the import walk on
// fixture trees in temporary folders: deep chains, link loops, hard links, sparse large
// files and folders that cannot be read.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "quillmar/folders/data_dir_scan.h"
#include "quillmar/folders/folder_import.h"
#include "quillmar/folders/folder_info.h"
#include "quillmar/folders/resource_listing.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/temp_dir.h"
#include "unprivileged.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// A file of `size` apparent bytes that takes no space.
void sparse_file(const fs::path& p, std::uint64_t size) {
  // The file must exist before it can be resized; growing it leaves a hole that reads as zeros.
  write_file(p, "");
  fs::resize_file(p, size);
}

// The record as JSON text, so that one comparison covers the fields, their order and which
// optional ones are absent.
template <class T>
std::string text(const T& record) {
  return json::to_text(record);
}

// The unit is chosen before rounding: 1048575 bytes are still below 1 MB, and 1023.999 KB rounds
// to "1024.0 KB". KB and MB show one decimal, GB two. There is no larger unit, so the biggest
// value, just under 2^64, divided by 2^30 gives 17179869184.00 GB.
TEST(SizeLabel, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120ULL * 3 / 2, "7.50 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [n, label] : cases) EXPECT_EQ(format_size_label(n), label) << n;
}

// The part after the last dot decides, in either case of ASCII letters: archive.tar.gz is judged
// by "gz". A name without a dot is judged as a whole, so "pdf" is a pdf and "noext" is other.
// Full-width letters are not folded to ASCII ones.
TEST(FileKind, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image"}, {"movie.M4V", "video"}, {"archive.tar.gz", "other"}, {"ends.", "other"},
      {"pdf", "pdf"},         {"a.HEIC", "image"},    {"clip.mjpeg", "video"},     {"x.PdF", "pdf"},
      {"noext", "other"},     {"ФОТО.PNG", "image"},  {"a.ＰＮＧ", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(file_kind_from_name(name), kind) << name;
}

// The application's own names and endings match in exact case, so .NOTEINFO and x.TMP stay
// visible. The names that systems leave behind match whole and in other cases too: DESKTOP.INI is
// hidden, thumbs.db.bak is not.
TEST(SkipRules, Table) {
  const std::pair<const char*, bool> cases[] = {
      {".noteinfo", true}, {".NOTEINFO", false},     {"._data", true},
      {"._history", true}, {".content_cache", true}, {".content_cache.enc", true},
      {"a.note", true},    {".note", true},          {"a.Note", false},
      {"x.tmp", true},     {".tmp", true},           {"x.TMP", false},
      {"Thumbs.db", true}, {".DS_Store", true},      {"DESKTOP.INI", true},
      {".Trash", true},    {"thumbs.db.bak", false}, {"notes.db", false},
  };
  for (const auto& [name, hidden] : cases) EXPECT_EQ(is_hidden_resource_name(name), hidden) << name;
}

// note/{a.png (1536 B), .noteinfo, sub/{x.tmp}, empty/, ._data/{f}, deep/d1/../d7/leaf.pdf, link -> note}
struct ResourceTree : ::testing::Test {
  TempDir dir;
  fs::path note = dir / "note";
  // Each test gets a fresh tree with one example of each kind: a visible file, hidden names, a
  // folder with hidden content only, an empty folder, a deep chain and a link.
  void SetUp() override {
    fs::create_directories(note / "sub");
    fs::create_directories(note / "empty");
    fs::create_directories(note / "._data");
    sparse_file(note / "a.png", 1536);
    write_file(note / ".noteinfo", "{}");
    write_file(note / "sub" / "x.tmp", "");
    write_file(note / "._data" / "f", "");
    fs::path deep = note / "deep";
    for (int i = 1; i <= 7; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    write_file(deep / "leaf.pdf", "12");
    // Points back at the note itself, so a listing that followed it would go round in circles.
    fs::create_directory_symlink(note, note / "link");
  }
  std::string p(const std::string& rel) { return (note / rel).string(); }
};

TEST_F(ResourceTree, DeepListsTheWholeTreeAndNeverFollowsLinks) {
  auto r = list_resources_deep(note.string());
  EXPECT_FALSE(r.truncated);
  // The pointers lead into r.entries, so r must stay alive and unchanged while `top` is used.
  std::map<std::string, const records::ResourceScanEntry*> top;
  for (const auto& e : r.entries) top[e.name] = &e;
  // Missing from the four are .noteinfo and ._data, which are hidden names, and the link.
  ASSERT_EQ(top.size(), 4u);  // a.png, sub, empty, deep
  EXPECT_EQ(text(*top["a.png"]), R"({"kind":"file","id":")" + p("a.png") + R"(","name":"a.png","path":")" + p("a.png") +
                                     R"(","type":"image","size":"1.5 KB"})");
  // x.tmp is hidden, so sub looks empty here, just like the folder that really is.
  EXPECT_EQ(text(*top["sub"]),
            R"({"kind":"folder","id":")" + p("sub") + R"(","name":"sub","path":")" + p("sub") + R"(","children":[]})");
  EXPECT_EQ(top["empty"]->children->size(), 0u);
  const records::ResourceScanEntry* e = top["deep"];
  // Eight steps down from deep: seven folders d1 to d7, then the file. The size is asserted first
  // because front() on an empty list is undefined.
  for (int depth = 0; depth <= 7; ++depth) {
    ASSERT_EQ(e->children->size(), 1u);
    e = &e->children->front();
  }
  EXPECT_EQ(e->name, "leaf.pdf");
  EXPECT_EQ(*e->type, "pdf");
  // A trailing slash on the folder does not double the separator.
  EXPECT_EQ(list_resources_deep(note.string() + "/").entries.size(), 4u);
}

// An empty "children" list means that the subfolder holds something, and a missing one that it
// holds nothing. The note is passed with a trailing slash, yet the expected paths have a single
// separator.
TEST_F(ResourceTree, ShallowSaysOnlyWhetherASubfolderHoldsAnything) {
  auto r = list_resources_shallow(note.string() + "/");
  std::map<std::string, std::string> by_name;
  for (const auto& e : r.entries) by_name[e.name] = text(e);
  // One more than the deep listing: the link is included here.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["sub"], R"({"kind":"folder","id":")" + p("sub") + R"(","name":"sub","path":")" + p("sub") +
                                R"(","children":[]})");  // only a hidden .tmp inside: still something
  EXPECT_EQ(by_name["empty"],
            R"({"kind":"folder","id":")" + p("empty") + R"(","name":"empty","path":")" + p("empty") + R"("})");
  // The link is described as itself, not as the folder it leads to: a file of type other whose
  // size is the length of its target path, as lstat reports it.
  EXPECT_EQ(by_name["link"], R"({"kind":"file","id":")" + p("link") + R"(","name":"link","path":")" + p("link") +
                                 R"(","type":"other","size":")" + format_size_label(note.string().size()) + R"("})");
  EXPECT_FALSE(r.truncated);
}

// A path that does not exist gives an empty, complete listing. A path that is there but is no
// folder, or cannot be resolved, gives an empty listing marked truncated and names the path, so a
// caller can tell "nothing there" from "could not look". Both depths answer alike.
TEST_F(ResourceTree, MissingFolderFileAndUndecidablePath) {
  const std::string file = p("a.png"), loop = (dir / "loop").string();
  fs::create_symlink("loop", dir / "loop");  // stat answers ELOOP: existence cannot be told
  struct Case {
    std::string path;
    std::string deep, shallow;
  };
  const std::string none = R"({"entries":[],"truncated":false,"failedPaths":[]})";
  const Case cases[] = {
      {p("missing"), none, none},
      {file + "/below", none, none},
      {file, R"({"entries":[],"truncated":true,"failedPaths":[")" + file + R"("]})",
       R"({"entries":[],"truncated":true,"failedPaths":[")" + file + R"("]})"},
      {loop, R"({"entries":[],"truncated":true,"failedPaths":[")" + loop + R"("]})",
       R"({"entries":[],"truncated":true,"failedPaths":[")" + loop + R"("]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(scan_resources(c.path, ListingDepth::kDeep)), c.deep) << c.path;
    EXPECT_EQ(text(scan_resources(c.path, ListingDepth::kShallow)), c.shallow) << c.path;
  }
}

// Eight things go wrong in this tree: one name that is not UTF-8 and seven locked folders. The
// report names five paths at most but still sets truncated.
TEST_F(ResourceTree, InvalidNamesAndUnreadableFoldersAreReportedNotAnswered) {
  write_file(note / std::string("bad\xff"), "");
  std::vector<fs::path> locked;
  for (int i = 1; i <= 7; ++i) {
    locked.push_back(note / ("locked" + std::to_string(i)));
    fs::create_directory(locked.back());
  }
  auto deep = list_resources_deep(note.string());
  // The bad name cannot be written as JSON text, so the folder that holds it is named instead. At
  // this point the locked folders are still readable and add nothing.
  EXPECT_EQ(text(deep.failed_paths), R"([")" + note.string() + R"("])");
  Unreadable guard(locked);
  // Permission bits do not stop root, so the listing has to run where they take effect. The lambda
  // returns text, and the newline between the two records is the place to split them again.
  std::string out = where_permissions_hold(note, [&] {
    return text(list_resources_deep(note.string())) + "\n" + text(list_resources_shallow(note.string()));
  });
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  auto d = json::parse(out.substr(0, nl)), s = json::parse(out.substr(nl + 1));
  ASSERT_TRUE(d.ok() && s.ok()) << out;
  for (const Json* r : {&*d, &*s}) {
    EXPECT_TRUE((*r)["truncated"].get<bool>());
    EXPECT_EQ((*r)["failedPaths"].size(), 5u);
    // Four visible entries of the fixture and seven locked folders; the shallow listing adds the
    // link.
    EXPECT_EQ((*r)["entries"].size(), 4u + 7u + (r == &*s ? 1u : 0u));  // the locked folders are listed
  }
}

// The rules work on the path text and need no folder on disk: the accepted cases expect an empty
// result, so /v/NB must not exist on the machine that runs the test.
TEST(DataDirScan, ScopeRules) {
  struct Case {
    std::string data, notebook, error;
  };
  const Case cases[] = {
      {"/v/NB/d", "/v/NB", ""},
      {"/v/NB", "/v/NB/", ""},
      {"/v/NB//", "/v/NB", ""},
      {"/v/NB2/d", "/v/NB", "対象パスがノートブック配下ではありません"},
      {"/v/nb/d", "/v/NB", "対象パスがノートブック配下ではありません"},   // another folder on Linux
      {"/v/NB\\d", "/v/NB", "対象パスがノートブック配下ではありません"},  // a backslash is a name character
      {"/v/NB/a..b", "/v/NB", "不正なパスです（相対参照を含みます）"},
      {"/v/NB/../x", "/v/NB", "不正なパスです（相対参照を含みます）"},
      {"", "/v/NB", "パスが空です"},
      {"/", "/v/NB", "パスが空です"},
      {"/v/NB/d", "//", "パスが空です"},
      {"/v/NB/d", "/v/../v/NB", "対象パスがノートブック配下ではありません"},
  };
  for (const auto& c : cases) {
    auto r = scan_data_dir_deep(c.data, c.notebook);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), c.error) << c.data << " in " << c.notebook;
    if (r.ok()) {
      EXPECT_EQ(text(*r), R"({"files":[],"truncated":false,"failedPaths":[]})");
    }
  }
}

TEST(DataDirScan, DepthLimitLinksAndFile) {
  TempDir dir;
  fs::path data = dir / "NB" / "data", at = data;
  fs::create_directories(data);
  // Each round writes a file of i bytes and then goes one folder down. The sizes differ so that
  // their sum, 1+2+3+4+5+6 = 21, shows which files were found.
  for (int i = 1; i <= 6; ++i) {
    write_file(at / "f.bin", std::string(static_cast<std::size_t>(i), 'x'));
    at /= "d" + std::to_string(i);
    fs::create_directories(at);
  }
  // `at` is now d6, one level below the last folder that is scanned. It is expected in
  // failedPaths, and its file in no list.
  write_file(at / "deepest", "x");
  fs::create_directory_symlink(dir / "NB", data / "up");  // back to an ancestor
  fs::create_symlink(data / "f.bin", data / "flink");
  auto r = scan_data_dir_deep(data.string(), (dir / "NB").string());
  ASSERT_TRUE(r.ok());
  // Neither link adds a file: `up` would bring the tree in again, and `flink` would count f.bin
  // twice.
  ASSERT_EQ(r->files.size(), 6u);  // the data folder and the five below it
  std::uint64_t total = 0;
  for (const auto& f : r->files) total += f.size;
  EXPECT_EQ(total, 21u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(text(r->failed_paths), R"([")" + at.string() + R"("])");

  const std::string file = (data / "f.bin").string();
  // A file given as the data folder is reported as a failure, not as an empty folder.
  auto on_file = scan_data_dir_deep(file, (dir / "NB").string());
  ASSERT_TRUE(on_file.ok());
  EXPECT_EQ(text(*on_file), R"({"files":[],"truncated":true,"failedPaths":[")" + file + R"("]})");
}

TEST(DataDirScan, UnreadableFoldersAreRecordedAtMostFive) {
  TempDir dir;
  fs::path data = dir / "NB" / "data";
  std::vector<fs::path> locked;
  // Six locked folders and the listable one make seven failures, two more than the report holds.
  for (int i = 1; i <= 6; ++i) {
    locked.push_back(data / ("u" + std::to_string(i)));
    fs::create_directories(locked.back());
    write_file(locked.back() / "hidden", "x");
  }
  write_file(data / "seen", "abc");
  // Listed but not searchable: each of its entries fails, the folder is named once.
  fs::create_directories(data / "a-listable");
  write_file(data / "a-listable" / "one", "");
  write_file(data / "a-listable" / "two", "");
  // Read permission without execute lets the names be listed, but looking up any of them fails.
  fs::permissions(data / "a-listable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Unreadable guard(locked);
  std::string out = where_permissions_hold(data, [&] {
    auto r = scan_data_dir_deep(data.string(), (dir / "NB").string());
    return r.ok() ? text(*r) : r.status().message();
  });
  auto j = json::parse(out);
  ASSERT_TRUE(j.ok()) << out;
  EXPECT_EQ((*j)["files"].size(), 1u);
  EXPECT_TRUE((*j)["truncated"].get<bool>());
  EXPECT_EQ((*j)["failedPaths"].size(), 5u);
  const std::string listable = (data / "a-listable").string();
  // Scanned alone, because the limit of five above may leave this folder out of the list. Two
  // failing entries still give one path.
  EXPECT_EQ(where_permissions_hold(data,
                                   [&] {
                                     auto r = scan_data_dir_deep(listable, (dir / "NB").string());
                                     return r.ok() ? text(*r) : r.status().message();
                                   }),
            R"({"files":[],"truncated":true,"failedPaths":[")" + listable + R"("]})");
  // Gives the permissions back so that the temporary folder can be emptied and removed.
  fs::permissions(data / "a-listable", fs::perms::owner_all);
}

// Seven files of 100 bytes, the 10 MiB file, the second name of a hard link with another 100, and
// the link to `large` as the length of its target path. The sum must be exact.
TEST(FolderSize, ApparentSizesLinksNotFollowedHardLinksPerName) {
  TempDir dir;
  fs::path root = dir / "nb", large = dir / "large";
  fs::create_directories(large);
  // A tebibyte outside the tree: following the link to it would spoil the total beyond doubt.
  sparse_file(large / "huge", 1ULL << 40);
  fs::path at = root;
  std::uint64_t expected = 0;
  for (int i = 1; i <= 7; ++i) {
    at /= "level" + std::to_string(i);
    fs::create_directories(at);
    write_file(at / "f", std::string(100, 'x'));
    expected += 100;
  }
  sparse_file(root / "ten_mb", 10 << 20);
  fs::create_directory_symlink(large, root / "to_large");
  fs::create_hard_link(root / "level1" / "f", root / "second_name");
  expected += (10 << 20) + 100 + large.string().size();
  EXPECT_EQ(folder_size_bytes(root.string()), expected);
  // A file, a missing path and an empty folder all give 0, so 0 does not tell them apart.
  EXPECT_EQ(folder_size_bytes((root / "ten_mb").string()), 0u);
  EXPECT_EQ(folder_size_bytes((dir / "missing").string()), 0u);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(folder_size_bytes((dir / "empty").string()), 0u);
}

// The part below a millisecond is cut off, not rounded: 999999 ns gives "0". A time before 1970 is
// an error, not a negative number.
TEST(FolderMtime, WholeMillisecondsAsText) {
  TempDir dir;
  struct Case {
    std::int64_t sec, nsec;
    std::string text;
  };
  const Case cases[] = {
      {1700000000, 123456789, "1700000000123"},
      {0, 0, "0"},
      {0, 999999, "0"},
      {-1, 0, "second time provided was later than self"},
  };
  for (const auto& c : cases) {
    auto at = std::chrono::sys_seconds(std::chrono::seconds(c.sec)) + std::chrono::nanoseconds(c.nsec);
    // last_write_time takes the file clock, whose epoch may differ from the system clock's, so the
    // time is converted. Nothing may be written into the folder after this, as that would set a
    // new time.
    fs::last_write_time(dir.path(), std::chrono::file_clock::from_sys(at));
    auto r = folder_mtime_millis_text(dir.str());
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.text);
  }
  auto missing = folder_mtime_millis_text((dir / "missing").string());
  EXPECT_EQ(missing.status().message(), os::error_text(ENOENT));
}

// The walk counts files in a counter that the caller passes in; the helper hands the final value
// on if it is asked for.
std::string walk_text(const fs::path& picked, std::uint64_t* files = nullptr) {
  std::atomic<std::uint64_t> found{0};
  std::string out = text(folder_structure(picked.string(), found));
  if (files != nullptr) *files = found.load();
  return out;
}

// The tree is changed step by step, and each step relies on the one before. A picked folder with
// nothing in it is listed itself.
TEST(ImportWalk, OrderEmptyChainsAndLinks) {
  TempDir dir;
  const std::string v = dir.str();
  fs::create_directories(dir / "Trip");
  EXPECT_EQ(walk_text(dir / "Trip"), R"([{"absolute_path":")" + v + R"(/Trip","relative_path":"Trip","is_dir":true}])");

  fs::create_directories(dir / "Trip" / "a" / "b");
  // Folders without any file in them are listed so that an import can make them. The inner one
  // comes before the outer, and Trip itself is no longer listed now that it has entries.
  EXPECT_EQ(walk_text(dir / "Trip"),
            R"([{"absolute_path":")" + v + R"(/Trip/a/b","relative_path":"Trip/a/b","is_dir":true},)" +
                R"({"absolute_path":")" + v + R"(/Trip/a","relative_path":"Trip/a","is_dir":true}])");

  fs::remove_all(dir / "Trip" / "a");
  fs::create_directories(dir / "Trip" / "e");
  write_file(dir / "Trip" / "x.txt", "x");
  std::uint64_t files = 0;
  // x.txt comes before e although e sorts first. The trailing slash on the picked folder leaves no
  // trace in the paths, and the folder entry is not counted as a file.
  EXPECT_EQ(walk_text(v + "/Trip/", &files),
            R"([{"absolute_path":")" + v + R"(/Trip/x.txt","relative_path":"Trip/x.txt","is_dir":false},)" +
                R"({"absolute_path":")" + v + R"(/Trip/e","relative_path":"Trip/e","is_dir":true}])");
  EXPECT_EQ(files, 1u);

  // A link to a file is a file under its own name; a broken link is passed over.
  fs::remove_all(dir / "Trip" / "e");
  fs::create_symlink(dir / "Trip" / "x.txt", dir / "Trip" / "y.lnk");
  fs::create_symlink(dir / "nowhere", dir / "Trip" / "broken");
  // Only sizes are checked here: x.txt and y.lnk, both counted as files.
  auto r = json::parse(walk_text(dir / "Trip", &files));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(files, 2u);
}

// `back` leads to an ancestor and `self` to its own folder. The walk must end, list f once under
// its direct path and give no entry for either link.
TEST(ImportWalk, AFolderLinkLoopEnds) {
  TempDir dir;
  fs::create_directories(dir / "Trip" / "in");
  write_file(dir / "Trip" / "in" / "f", "x");
  fs::create_directory_symlink(dir / "Trip", dir / "Trip" / "in" / "back");
  fs::create_directory_symlink(dir / "Trip" / "in", dir / "Trip" / "in" / "self");
  std::uint64_t files = 0;
  EXPECT_EQ(walk_text(dir / "Trip", &files),
            R"([{"absolute_path":")" + dir.str() + R"(/Trip/in/f","relative_path":"Trip/in/f","is_dir":false}])");
  EXPECT_EQ(files, 1u);
}

// A path outside the base comes back unchanged, as /w/x does. An empty base removes nothing, and
// doubled or trailing slashes do not end up in the result.
TEST(ImportWalk, RelativePaths) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/v/Trip/x", "/v", "Trip/x"},   {"/x", "/", "x"},       {"Trip/x", "", "Trip/x"},
      {"/v//Trip/x", "/v/", "Trip/x"}, {"/w/x", "/v", "/w/x"},
  };
  for (const auto& [path, base, rel] : cases) EXPECT_EQ(relative_to(path, base), rel) << path;
}

}  // namespace
}  // namespace quillmar::folders
