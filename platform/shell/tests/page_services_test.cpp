// The page services' file system on a real folder: the scope decides before anything is
// touched (a link that leads out of it included), errors carry the system's text and number,
// and a rename over a file flushes the source before it replaces anything.
#include "quillmar/shell/page_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "no_windows.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/base64.h"
#include "quillmar/shell/store_file.h"
#include "quillmar/testsupport/folder_swap.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::shell {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::write_file;

class PageFs : public ::testing::Test {
 protected:
  PageFs() {
    fs::create_directories(inside_);
    fs::create_directories(outside_);
    PageServiceOptions o;
    o.data_dir = root_.str();
    o.operation_allowed = [](std::string_view, std::string_view label) { return label == "main"; };
    o.refusal = [](std::string_view op) { return "refused " + std::string(op); };
    const std::string scope = os::canonicalize(inside_.string()).value();
    // The scope's folder admits everything; the files in `read_only_` may only be read.
    o.fs_allowed = [this, scope](const std::string& p, FsAccess access) {
      if (std::find(read_only_.begin(), read_only_.end(), p) != read_only_.end()) return access == FsAccess::kRead;
      return os::is_within(scope, p);
    };
    services_ = std::make_unique<PageServices>(std::move(o), host_, windows_);
  }
  ~PageFs() override { os::disarm_all_faults(); }

  // "ok:<json>" or "err:<text>".
  std::string call(const std::string& op, Json args, const std::string& label = "main") {
    std::string out;
    services_->call(label, op, args, [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; });
    return out;
  }
  std::string in(const std::string& name) const { return (inside_ / name).string(); }
  // Queues a call on the file pool; its answer ("ok:<json>" or "err:<text>") lands in
  // answered(n), n counting the calls queued from 0.
  std::size_t queue(const std::string& op, Json args) {
    std::size_t n = 0;
    {
      MutexLock l(answers_mu_);
      n = answers_.size();
      answers_.emplace_back();
    }
    services_->call_file("main", op, std::move(args), [this, n](bool ok, std::string text) {
      MutexLock l(answers_mu_);
      answers_[n] = (ok ? "ok:" : "err:") + text;
    });
    return n;
  }
  std::optional<std::string> answered(std::size_t n) {
    MutexLock l(answers_mu_);
    return answers_[n];
  }
  bool all_answered() {
    MutexLock l(answers_mu_);
    return std::all_of(answers_.begin(), answers_.end(), [](const auto& a) { return a.has_value(); });
  }

  quillmar::testing::TempDir root_;
  fs::path inside_ = root_ / "scope";
  fs::path outside_ = root_ / "elsewhere";
  std::istringstream input_;
  std::ostringstream output_;
  headless::HeadlessHost host_{input_, output_};
  NoWindows windows_;
  std::vector<std::string> read_only_;
  Mutex answers_mu_;
  std::deque<std::optional<std::string>> answers_ GUARDED_BY(answers_mu_);
  std::unique_ptr<PageServices> services_;  // last: it goes first, waiting for the queued calls
};

TEST_F(PageFs, RefusesPathsOutsideTheScopeBeforeTouchingAnything) {
  write_file(outside_ / "secret.txt", "s");
  fs::create_symlink(outside_, inside_ / "way-out");
  fs::create_symlink(outside_ / "new.txt", inside_ / "dangling");
  const std::string secret = (outside_ / "secret.txt").string();
  struct Case {
    const char* op;
    Json args;
  } cases[] = {
      {"fs|read_text_file", {{"path", secret}}},
      {"fs|read_text_file", {{"path", in("way-out/secret.txt")}}},
      {"fs|read_text_file", {{"path", in("../elsewhere/secret.txt")}}},
      {"fs|write_text_file", {{"path", in("way-out/new.txt")}, {"data", "x"}}},
      {"fs|write_text_file", {{"path", in("dangling")}, {"data", "x"}}},
      {"fs|mkdir", {{"path", in("way-out/d")}, {"recursive", true}}},
      {"fs|remove", {{"path", secret}}},
      {"fs|remove", {{"path", in("way-out/secret.txt")}}},
      {"fs|rename", {{"oldPath", secret}, {"newPath", in("taken.txt")}}},
      {"fs|copy_file", {{"fromPath", in("way-out/secret.txt")}, {"toPath", in("copy.txt")}}},
      {"fs|exists", {{"path", secret}}},
      {"fs|exists", {{"path", in("way-out/secret.txt")}}},
      {"fs|exists", {{"path", in("../elsewhere/secret.txt")}}},
      {"fs|exists", {{"path", (outside_ / "none.txt").string()}}},
      {"fs|exists", {{"path", in("way-out/none.txt")}}},
      {"fs|exists", {{"path", in("dangling")}}},
      {"fs|stat", {{"path", in("way-out")}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.op, c.args).rfind("err:forbidden path: ", 0), 0u) << c.op << " " << c.args.dump();
  }
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "s");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "d"));
  EXPECT_FALSE(fs::exists(inside_ / "taken.txt"));
  EXPECT_FALSE(fs::exists(inside_ / "copy.txt"));

  // Relative paths, NUL bytes and another window's label are refused the same way.
  EXPECT_EQ(call("fs|exists", {{"path", "scope/a"}}), "err:path must be absolute: scope/a");
  EXPECT_EQ(call("fs|exists", {{"path", in("a") + std::string(1, '\0')}}), std::string("err:") + kNulInPath);
  EXPECT_EQ(call("fs|exists", {{"path", in("a")}}, "settings"), "err:refused fs|exists");

  // A link inside the scope is itself reachable: it is removed, never what it points to.
  EXPECT_NE(call("fs|lstat", {{"path", in("way-out")}}).find("\"isSymlink\":true"), std::string::npos);
  EXPECT_EQ(call("fs|remove", {{"path", in("way-out")}, {"recursive", true}}), "ok:null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(inside_ / "way-out")));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "s");
}

// Two calls making folders under one new parent (parallel copies into a new shard folder):
// the other call's parent appears between this call's two looks at it, which is no
// dangling link. A dangling link appearing there is still refused.
TEST_F(PageFs, AFolderMadeMeanwhileByAnotherCallIsNoDanglingLink) {
  // The first look is at the note's folder, the second at the shard folder.
  int looks = 0;
  os::arm_fault_action("page_files.between_looks", [this, &looks] {
    std::error_code ec;
    if (++looks == 2) fs::create_directories(inside_ / "shard", ec);
  });
  EXPECT_EQ(call("fs|mkdir", {{"path", in("shard/note-1")}, {"recursive", true}}), "ok:null");
  EXPECT_TRUE(fs::is_directory(inside_ / "shard" / "note-1"));

  os::arm_fault_action("page_files.between_looks", [this] {
    std::error_code ec;
    fs::create_symlink(outside_ / "nowhere", inside_ / "late", ec);
  });
  EXPECT_EQ(call("fs|mkdir", {{"path", in("late/d")}, {"recursive", true}}), "err:forbidden path: " + in("late/d"));
  EXPECT_FALSE(fs::exists(outside_ / "nowhere"));
}

TEST_F(PageFs, ReadsWritesListsAndDescribes) {
  EXPECT_EQ(call("fs|mkdir", {{"path", in("a/b")}, {"recursive", true}}), "ok:null");
  EXPECT_EQ(call("fs|write_text_file", {{"path", in("a/b/t.txt")}, {"data", "héllo"}}), "ok:null");
  EXPECT_EQ(call("fs|read_text_file", {{"path", in("a/b/t.txt")}}), "ok:\"héllo\"");
  EXPECT_EQ(call("fs|write_file", {{"path", in("a/bin")}, {"data", "AAEC/w=="}}), "ok:null");
  EXPECT_EQ(call("fs|read_file", {{"path", in("a/bin")}}), "ok:\"AAEC/w==\"");
  EXPECT_EQ(read_file(inside_ / "a" / "bin"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(call("fs|copy_file", {{"fromPath", in("a/bin")}, {"toPath", in("a/copy")}}), "ok:null");
  EXPECT_EQ(call("fs|exists", {{"path", in("a/copy")}}), "ok:true");
  EXPECT_EQ(call("fs|exists", {{"path", in("a/none")}}), "ok:false");
  // A file reached through a link from outside is asked about where it is.
  fs::create_symlink(inside_ / "a" / "copy", outside_ / "into");
  EXPECT_EQ(call("fs|exists", {{"path", (outside_ / "into").string()}}), "ok:true");

  auto listed = json::parse(call("fs|read_dir", {{"path", in("a")}}).substr(3));
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& e : *listed)
    names.push_back(e["name"].get<std::string>() + (e["isDirectory"].get<bool>() ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b/", "bin", "copy"}));

  auto st = json::parse(call("fs|stat", {{"path", in("a/bin")}}).substr(3));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["size"], 4);
  EXPECT_EQ((*st)["isFile"], true);
  const auto mtime = fs::last_write_time(inside_ / "a" / "bin").time_since_epoch();
  const auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(std::chrono::file_clock::time_point(mtime)).time_since_epoch());
  EXPECT_EQ((*st)["mtime"].get<std::int64_t>(), system_ms.count());

  EXPECT_EQ(call("fs|remove", {{"path", in("a")}, {"recursive", true}}), "ok:null");
  EXPECT_FALSE(fs::exists(inside_ / "a"));
  EXPECT_EQ(call("path|resolve_directory", {{"directory", "appLocalData"}}), "ok:" + json::dump(root_.str()));
}

// One walk lists every file below a folder with its size and time, a link as a link: a link
// to a folder outside is never entered, and an unreadable folder is named, the rest listed.
TEST_F(PageFs, WalksATreeInOneCallNeverThroughALink) {
  fs::create_directories(inside_ / "w" / "a" / "b");
  fs::create_directories(inside_ / "w" / "shut");
  write_file(inside_ / "w" / "top.txt", "12345");
  write_file(inside_ / "w" / "a" / "b" / "deep.bin", "xy");
  write_file(inside_ / "w" / "shut" / "hidden", "h");
  write_file(outside_ / "secret.txt", "s");
  fs::create_symlink(outside_, inside_ / "w" / "a" / "out");
  const bool mode_holds = [&] {
    fs::permissions(inside_ / "w" / "shut", fs::perms::none);
    std::error_code ec;
    fs::directory_iterator probe(inside_ / "w" / "shut", ec);
    return static_cast<bool>(ec);
  }();

  auto walked = json::parse(call("fs|walk", {{"path", in("w")}}).substr(3));
  fs::permissions(inside_ / "w" / "shut", fs::perms::owner_all);
  ASSERT_TRUE(walked.ok());
  std::map<std::string, Json> files;
  for (const auto& f : (*walked)["files"]) files[f["path"].get<std::string>()] = f;
  std::vector<std::string> names;
  for (const auto& [name, _] : files) names.push_back(name);
  std::vector<std::string> expected = {"a/b/deep.bin", "a/out", "top.txt"};
  if (!mode_holds) expected.insert(expected.begin() + 2, "shut/hidden");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(files["top.txt"]["size"], 5);
  EXPECT_EQ(files["top.txt"]["isFile"], true);
  EXPECT_EQ(files["a/out"]["isSymlink"], true);
  EXPECT_EQ(files["a/out"]["isFile"], false);
  auto st = json::parse(call("fs|stat", {{"path", in("w/a/b/deep.bin")}}).substr(3));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(files["a/b/deep.bin"]["mtime"], (*st)["mtime"]);
  EXPECT_EQ(files["a/b/deep.bin"]["size"], 2);
  EXPECT_EQ((*walked)["failed"], mode_holds ? Json::array({"shut"}) : Json::array());

  // The folder itself must be in scope and be a folder.
  EXPECT_EQ(call("fs|walk", {{"path", outside_.string()}}).rfind("err:forbidden path: ", 0), 0u);
  EXPECT_EQ(call("fs|walk", {{"path", in("w/a/out")}}).rfind("err:forbidden path: ", 0), 0u);
  EXPECT_EQ(call("fs|walk", {{"path", in("w/top.txt")}}), "err:Not a directory (os error 20)");
}

TEST_F(PageFs, ErrorsCarryTheSystemTextAndNumber) {
  write_file(inside_ / "f", "x");
  fs::create_directories(inside_ / "full");
  write_file(inside_ / "full" / "x", "x");
  struct Case {
    const char* op;
    Json args;
    int err;
  } cases[] = {
      {"fs|read_text_file", {{"path", in("missing")}}, ENOENT},
      {"fs|stat", {{"path", in("missing")}}, ENOENT},
      {"fs|read_dir", {{"path", in("f")}}, ENOTDIR},
      {"fs|mkdir", {{"path", in("f")}}, EEXIST},
      {"fs|remove", {{"path", in("full")}}, ENOTEMPTY},
      {"fs|rename", {{"oldPath", in("missing")}, {"newPath", in("g")}}, ENOENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.op, c.args),
              "err:" + std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")")
        << c.op;
  }
  // A refused rename reads as the interface's retry rule expects it (EACCES), where the
  // folder's mode holds (root writes anywhere).
  fs::create_directories(inside_ / "locked");
  write_file(inside_ / "locked" / "in", "x");
  fs::permissions(inside_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool mode_holds = !std::ofstream(inside_ / "locked" / "probe").is_open();
  if (mode_holds) {
    EXPECT_EQ(call("fs|rename", {{"oldPath", in("locked/in")}, {"newPath", in("out")}}),
              "err:Permission denied (os error 13)");
  }
  fs::permissions(inside_ / "locked", fs::perms::owner_all);
}

// A file admitted for reading only (one the user dropped or picked to open) is read,
// described and copied from, never changed, removed or moved.
TEST_F(PageFs, AFileAdmittedForReadingIsNeverChanged) {
  write_file(outside_ / "dropped.txt", "mine");
  fs::create_directories(outside_ / "folder");
  const std::string dropped = os::canonicalize((outside_ / "dropped.txt").string()).value();
  const std::string folder = os::canonicalize((outside_ / "folder").string()).value();
  read_only_ = {dropped, folder};
  EXPECT_EQ(call("fs|read_text_file", {{"path", dropped}}), "ok:\"mine\"");
  EXPECT_EQ(call("fs|exists", {{"path", dropped}}), "ok:true");
  EXPECT_EQ(call("fs|stat", {{"path", folder}}).rfind("ok:", 0), 0u);
  EXPECT_EQ(call("fs|copy_file", {{"fromPath", dropped}, {"toPath", in("copy.txt")}}), "ok:null");
  EXPECT_EQ(read_file(inside_ / "copy.txt"), "mine");
  const Json changes[] = {
      {{"op", "fs|write_text_file"}, {"path", dropped}, {"data", "x"}},
      {{"op", "fs|write_file"}, {"path", dropped}, {"data", "AA=="}},
      {{"op", "fs|remove"}, {"path", dropped}},
      {{"op", "fs|remove"}, {"path", folder}, {"recursive", true}},
      {{"op", "fs|rename"}, {"oldPath", dropped}, {"newPath", in("moved.txt")}},
      {{"op", "fs|rename"}, {"oldPath", folder}, {"newPath", in("moved")}},
      {{"op", "fs|rename"}, {"oldPath", in("copy.txt")}, {"newPath", dropped}},
      {{"op", "fs|copy_file"}, {"fromPath", in("copy.txt")}, {"toPath", dropped}},
      {{"op", "fs|mkdir"}, {"path", folder}},
  };
  for (const Json& c : changes) {
    EXPECT_EQ(call(c["op"].get<std::string>(), c).rfind("err:forbidden path: ", 0), 0u) << c.dump();
  }
  EXPECT_EQ(read_file(outside_ / "dropped.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(outside_ / "folder"));
  EXPECT_FALSE(fs::exists(inside_ / "moved.txt"));
  EXPECT_FALSE(fs::exists(inside_ / "moved"));
}

// A read answers at most kMaxPageFileBytes, refused before anything is read; below it the
// bytes come in pieces (1 MiB each) that join into one base64 text.
TEST_F(PageFs, AReadIsBoundedAndStreamedWhole) {
  { std::ofstream big(inside_ / "big.bin"); }
  fs::resize_file(inside_ / "big.bin", kMaxPageFileBytes + 1);  // sparse: nothing is written
  const std::string big = in("big.bin");
  for (const char* op : {"fs|read_file", "fs|read_text_file"})
    EXPECT_EQ(call(op, {{"path", big}}), "err:the file is larger than 192 MiB, more than a page reads at once: " + big)
        << op;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1u << 20) + 1}, std::size_t{3u << 20}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(inside_ / "piece.bin", bytes);
    EXPECT_EQ(call("fs|read_file", {{"path", in("piece.bin")}}), "ok:\"" + encode_base64(bytes) + "\"") << size;
  }
}

// A folder on the way swapped to and fro with a link out of the scope while a page reads
// through it: each read answers the inside file or is refused, and no byte (nor name) of the
// outside folder is ever served, whichever moment the swap falls on.
TEST_F(PageFs, AFolderSwappedForALinkDuringReadsNeverServesAnOutsideByte) {
  fs::create_directories(inside_ / "real");
  write_file(inside_ / "real" / "f.txt", "inside");
  write_file(outside_ / "f.txt", "OUTSIDE");
  write_file(outside_ / "OUTSIDE-only.txt", "");  // what a listing of the outside folder shows
  long inside_reads = 0, refused = 0, outside = 0, swaps = 0;
  {
    quillmar::testing::FolderSwap swap(inside_ / "real", outside_);
    for (int i = 0; i < 20000; ++i) {
      const std::string text = call("fs|read_text_file", {{"path", in("real/f.txt")}});
      const std::string listed = call("fs|read_dir", {{"path", in("real")}});
      const std::string copied = call("fs|copy_file", {{"fromPath", in("real/f.txt")}, {"toPath", in("copy.txt")}});
      if (text == "ok:\"inside\"")
        ++inside_reads;
      else if (text.rfind("err:", 0) == 0)
        ++refused;
      if (text.find("OUTSIDE") != std::string::npos || listed.find("OUTSIDE") != std::string::npos) ++outside;
      if (copied == "ok:null" && read_file(inside_ / "copy.txt") != "inside") ++outside;
    }
    swaps = swap.swaps();
  }
  EXPECT_EQ(outside, 0) << inside_reads << " inside, " << refused << " refused, " << swaps << " swaps";
  EXPECT_EQ(inside_reads + refused, 20000);
}

// The same swap while a page writes, makes, renames and removes through the folder: nothing
// lands in the outside folder and nothing there is removed or replaced.
TEST_F(PageFs, AFolderSwappedForALinkDuringChangesNeverChangesTheOutside) {
  fs::create_directories(inside_ / "real");
  write_file(outside_ / "victim.txt", "OUTSIDE");
  write_file(inside_ / "real" / "victim.txt", "inside");
  {
    quillmar::testing::FolderSwap swap(inside_ / "real", outside_);
    for (int i = 0; i < 2000; ++i) {
      (void)call("fs|write_text_file", {{"path", in("real/w.txt")}, {"data", "w"}});
      (void)call("fs|write_text_file", {{"path", in("real/n.txt")}, {"data", "n"}, {"createNew", true}});
      (void)call("fs|mkdir", {{"path", in("real/d/e")}, {"recursive", true}});
      (void)call("fs|rename", {{"oldPath", in("real/w.txt")}, {"newPath", in("real/r.txt")}});
      (void)call("fs|remove", {{"path", in("real/victim.txt")}});
      (void)call("fs|remove", {{"path", in("real/d")}, {"recursive", true}});
      (void)call("fs|remove", {{"path", in("real/n.txt")}});
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"victim.txt"}));
  EXPECT_EQ(read_file(outside_ / "victim.txt"), "OUTSIDE");
}

TEST_F(PageFs, RenameOverAFileFlushesTheSourceFirst) {
  write_file(inside_ / "new", "new");
  write_file(inside_ / "old", "old");
  // A failing flush stops the rename: the file it would replace is untouched.
  os::arm_fault("rename_replace.flush", os::FaultAction::kFail);
  EXPECT_EQ(call("fs|rename", {{"oldPath", in("new")}, {"newPath", in("old")}}).rfind("err:", 0), 0u);
  EXPECT_EQ(read_file(inside_ / "old"), "old");
  EXPECT_EQ(read_file(inside_ / "new"), "new");
  os::disarm_all_faults();
  EXPECT_EQ(call("fs|rename", {{"oldPath", in("new")}, {"newPath", in("old")}}), "ok:null");
  EXPECT_EQ(read_file(inside_ / "old"), "new");
  EXPECT_FALSE(fs::exists(inside_ / "new"));
}

TEST_F(PageFs, ANewFileIsKeptOnlyOnceItsFolderIsFlushed) {
  const Json args{{"path", in("fresh.txt")}, {"data", "fresh"}, {"createNew", true}};
  // A folder that cannot be flushed fails the call and leaves no file behind it.
  os::arm_fault("page_files.new_file_folder_flush", os::FaultAction::kFail);
  EXPECT_EQ(call("fs|write_text_file", args).rfind("err:", 0), 0u);
  EXPECT_FALSE(fs::exists(inside_ / "fresh.txt"));
  os::disarm_all_faults();
  EXPECT_EQ(call("fs|write_text_file", args), "ok:null");
  EXPECT_EQ(read_file(inside_ / "fresh.txt"), "fresh");
}

// A write held before its rename keeps a later read of its file waiting, not the calls on
// other paths; once it goes on, the read sees what it wrote.
TEST_F(PageFs, QueuedCallsOnOnePathKeepTheirOrderWhileOtherPathsGoOn) {
  write_file(inside_ / "a.txt", "before");
  std::atomic<bool> held{false};
  os::set_fault_hold_listener([&](const std::string&) { held = true; });
  os::arm_fault("atomic_write.before_rename", os::FaultAction::kHold);
  const std::size_t write = queue("fs|write_text_file", {{"path", in("a.txt")}, {"data", "after"}});
  ASSERT_TRUE(quillmar::testing::wait_until([&] { return held.load(); }));
  const std::size_t read = queue("fs|read_text_file", {{"path", in("./a.txt")}});
  const std::size_t other = queue("fs|write_text_file", {{"path", in("b.txt")}, {"data", "b"}, {"createNew", true}});
  const std::size_t listing = queue("fs|read_dir", {{"path", inside_.string()}});
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return answered(other).has_value(); }));
  EXPECT_EQ(answered(other), "ok:null");
  // The folder holds the file being written, so its listing waits too.
  EXPECT_FALSE(answered(write).has_value());
  EXPECT_FALSE(answered(read).has_value());
  EXPECT_FALSE(answered(listing).has_value());
  os::release_fault("atomic_write.before_rename");
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return all_answered(); }));
  os::set_fault_hold_listener({});
  EXPECT_EQ(answered(write), "ok:null");
  EXPECT_EQ(answered(read), "ok:\"after\"");
  EXPECT_EQ(answered(listing).value_or("").rfind("ok:[", 0), 0u);
}

// Many calls in flight at once, as a page sends them without waiting: each read answers
// the write queued just before it, and a folder made is there for the writes into it.
TEST_F(PageFs, ManyQueuedCallsAnswerAsIfOneAfterAnother) {
  std::vector<std::size_t> reads;
  for (int i = 0; i < 200; ++i) {
    const std::string file = in("f" + std::to_string(i % 7) + ".txt");
    queue("fs|write_text_file", {{"path", file}, {"data", std::to_string(i)}});
    reads.push_back(queue("fs|read_text_file", {{"path", file}}));
  }
  const std::size_t made = queue("fs|mkdir", {{"path", in("d/e")}, {"recursive", true}});
  const std::size_t into = queue("fs|write_text_file", {{"path", in("d/e/x.txt")}, {"data", "x"}, {"createNew", true}});
  const std::size_t gone = queue("fs|remove_tree", {{"root", inside_.string()}, {"path", in("d")}});
  const std::size_t after = queue("fs|exists", {{"path", in("d/e/x.txt")}});
  ASSERT_TRUE(quillmar::testing::wait_until([&] { return all_answered(); }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(answered(reads[i]), "ok:\"" + std::to_string(i) + "\"") << i;
  EXPECT_EQ(answered(made), "ok:null");
  EXPECT_EQ(answered(into), "ok:null");
  EXPECT_EQ(answered(gone), "ok:null");
  EXPECT_EQ(answered(after), "ok:false");
}

// Many files in one call: each answered as its own read would be, the scope's refusal and
// a missing file included, in the order asked.
TEST_F(PageFs, ABatchReadAnswersEachFileAsItsOwnRead) {
  write_file(inside_ / "a.txt", "A");
  write_file(inside_ / "b.bin", std::string("\x00\x01", 2));
  write_file(outside_ / "secret.txt", "s");
  const Json paths = {in("a.txt"), in("none"), (outside_ / "secret.txt").string(), in("b.bin"), 7};
  auto many = json::parse(call("fs|read_files", {{"paths", paths}}).substr(3));
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string one = call("fs|read_file", {{"path", paths[i]}});
    const Json& got = (*many)[i];
    EXPECT_EQ(got.contains("ok") ? "ok:" + json::dump(got["ok"]) : "err:" + got["err"].get<std::string>(), one) << i;
  }
  EXPECT_EQ((*many)[0]["ok"], "QQ==");
  EXPECT_EQ((*many)[2]["err"], "forbidden path: " + (outside_ / "secret.txt").string());
  auto texts = json::parse(call("fs|read_files", {{"paths", {in("a.txt")}}, {"text", true}}).substr(3));
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ((*texts)[0]["ok"], "A");
  EXPECT_EQ(call("fs|read_files", {{"paths", in("a.txt")}}), "err:`paths` must be a list of paths");
}

// Many files written in one call, their folders made first when asked: each answered as
// its own write would be.
TEST_F(PageFs, ABatchWriteAnswersEachFileAsItsOwnWrite) {
  write_file(inside_ / "old.txt", "old");
  const Json files = {Json{{"path", in("x/y/new.md")}, {"data", "new"}},
                      Json{{"path", in("old.txt")}, {"data", "again"}, {"createNew", true}},
                      Json{{"path", (outside_ / "w.txt").string()}, {"data", "w"}},
                      Json{{"path", in("old.txt")}, {"data", "replaced"}}, Json("not a file")};
  auto many = json::parse(call("fs|write_files", {{"files", files}, {"folders", true}}).substr(3));
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), files.size());
  EXPECT_TRUE((*many)[0].is_null());
  EXPECT_EQ((*many)[1]["err"], "File exists (os error 17)");
  // The folder is refused first, in the words of its own making.
  EXPECT_EQ((*many)[2]["err"], "forbidden path: " + outside_.string());
  EXPECT_TRUE((*many)[3].is_null());
  EXPECT_EQ((*many)[4]["err"], "a file is {path, data}");
  EXPECT_EQ(read_file(inside_ / "x" / "y" / "new.md"), "new");
  EXPECT_EQ(read_file(inside_ / "old.txt"), "replaced");
  EXPECT_FALSE(fs::exists(outside_ / "w.txt"));
  // Without `folders`, a missing folder fails the write as it would alone.
  auto alone =
      json::parse(call("fs|write_files", {{"files", {Json{{"path", in("z/a.md")}, {"data", "a"}}}}}).substr(3));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ((*alone)[0]["err"], call("fs|write_text_file", {{"path", in("z/a.md")}, {"data", "a"}}).substr(4));
}

TEST_F(PageFs, ListenersAreKeptPerPageUntilItGoes) {
  auto id = call("event|listen", {{"event", kCloseRequested}});
  EXPECT_TRUE(services_->listens("main", kCloseRequested));
  EXPECT_FALSE(services_->listens("note-1", kCloseRequested));
  EXPECT_EQ(call("event|unlisten", {{"event", kCloseRequested}, {"eventId", std::stol(id.substr(3))}}), "ok:null");
  EXPECT_FALSE(services_->listens("main", kCloseRequested));
  (void)call("event|listen", {{"event", kCloseRequested}});
  services_->forget_page("main");
  EXPECT_FALSE(services_->listens("main", kCloseRequested));
}

}  // namespace
}  // namespace quillmar::shell

namespace quillmar::shell {
namespace {

// The update operations go to the service outside the shell, after the access check.
TEST(PageUpdater, RoutesUpdateOperationsAfterTheAccessCheck) {
  std::istringstream input;
  std::ostringstream output;
  headless::HeadlessHost host{input, output};
  NoWindows windows;
  std::vector<std::string> seen;
  PageServiceOptions o;
  o.operation_allowed = [](std::string_view, std::string_view label) { return label == "main"; };
  o.refusal = [](std::string_view op) { return "refused " + std::string(op); };
  o.updater = [&](const std::string& label, const std::string& op, const Json& args, Responder r) {
    seen.push_back(label + " " + op + " " + args.dump());
    r(true, "null");
  };
  PageServices services(std::move(o), host, windows);
  std::string out;
  auto respond = [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; };
  services.call("main", "updater|check", Json{{"timeout", 5}}, respond);
  EXPECT_EQ(out, "ok:null");
  services.call("main", "resources|close", Json{{"rid", 1}}, respond);
  services.call("other", "updater|install", Json{{"rid", 1}}, respond);
  EXPECT_EQ(out, "err:refused updater|install");
  EXPECT_EQ(seen, (std::vector<std::string>{"main updater|check {\"timeout\":5}", "main resources|close {\"rid\":1}"}));

  PageServiceOptions bare;
  bare.operation_allowed = [](std::string_view, std::string_view) { return true; };
  PageServices without(std::move(bare), host, windows);
  without.call("main", "updater|check", Json::object(), respond);
  EXPECT_EQ(out, "err:the update service is not available here");
}

// The process service answers, then ends the host: exit with the page's code, restart with 0
// once the program has been started anew; a refused or malformed call ends nothing.
TEST(PageProcess, ExitAndRestartEndTheHostAfterTheAnswer) {
  std::istringstream input;
  std::ostringstream output;
  headless::HeadlessHost host{input, output};
  NoWindows windows;
  int restarts = 0;
  PageServiceOptions o;
  o.operation_allowed = [](std::string_view, std::string_view label) { return label == "main"; };
  o.refusal = [](std::string_view op) { return "refused " + std::string(op); };
  o.restart = [&] { return ++restarts == 1 ? Status::Ok() : Status::Error("no program"); };
  PageServices services(std::move(o), host, windows);
  struct Case {
    const char* label;
    const char* op;
    Json args;
    const char* reply;
  } cases[] = {
      {"main", "process|exit", Json{{"code", 3}}, "ok:null"},
      {"main", "process|exit", Json::object(), "ok:null"},
      {"main", "process|exit", Json{{"code", "1"}}, "err:`code` must be a whole number"},
      {"main", "process|exit", Json{{"code", 1LL << 40}}, "err:`code` must be a whole number"},
      {"note-1", "process|exit", Json{{"code", 4}}, "err:refused process|exit"},
      {"main", "process|restart", Json::object(), "ok:null"},
      {"main", "process|restart", Json::object(), "err:no program"},
  };
  for (const Case& c : cases) {
    std::string out;
    services.call(c.label, c.op, c.args, [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; });
    EXPECT_EQ(out, c.reply) << c.op << " " << c.args.dump();
  }
  EXPECT_EQ(windows.ended, (std::vector<int>{3, 0, 0}));
  EXPECT_EQ(restarts, 2);

  PageServiceOptions bare;
  bare.operation_allowed = [](std::string_view, std::string_view) { return true; };
  PageServices without(std::move(bare), host, windows);
  std::string out;
  without.call("main", "process|restart", Json::object(),
               [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; });
  EXPECT_EQ(out, "err:the program cannot restart itself here");
  EXPECT_EQ(windows.ended.size(), 3u);
}

// Page services over a host without windows, every operation allowed unless told.
struct BareServices {
  explicit BareServices(PageServiceOptions o) {
    if (!o.operation_allowed) o.operation_allowed = [](std::string_view, std::string_view) { return true; };
    services = std::make_unique<PageServices>(std::move(o), host, windows);
  }
  // "ok:<json>" or "err:<text>".
  std::string call(const std::string& op, const Json& args) {
    std::string out;
    services->call("main", op, args, [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; });
    return out;
  }
  std::istringstream input;
  std::ostringstream output;
  headless::HeadlessHost host{input, output};
  NoWindows windows;
  std::unique_ptr<PageServices> services;
};

// A file dialog's filters reach the window side as given; an extension that is not a plain
// word (a pattern, a path) refuses the call before any dialog shows.
TEST(PageDialogs, FiltersReachTheDialogAndOddOnesAreRefused) {
  BareServices page{PageServiceOptions{}};
  const std::vector<DialogRequest>& dialogs = page.windows.dialogs;
  auto open = [&](const char* filters) {
    return page.call("dialog|open", Json{{"multiple", true}, {"filters", Json::parse(filters)}});
  };
  EXPECT_EQ(open(R"([{"name":"Image","extensions":["png","JPG"]},{"name":"ICS","extensions":["ics"]}])"), "ok:null");
  ASSERT_EQ(dialogs.size(), 1u);
  ASSERT_EQ(dialogs[0].filters.size(), 2u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Image");
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"png", "JPG"}));
  EXPECT_EQ(dialogs[0].filters[1].extensions, (std::vector<std::string>{"ics"}));
  for (const char* bad : {R"("png")", R"([{"name":"x"}])", R"([{"name":"x","extensions":["*"]}])",
                          R"([{"name":"x","extensions":["../a"]}])", R"([{"name":"x","extensions":[""]}])"})
    EXPECT_EQ(open(bad).substr(0, 4), "err:") << bad;
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(open("null"), "ok:null");
  EXPECT_TRUE(dialogs.back().filters.empty());
}

// A message names how it looks; every host reads it through the one parse. No kind is a plain
// box; a kind that is not one of the three refuses the call before any dialog shows.
TEST(PageDialogs, AMessageCarriesItsKindAndOddKindsAreRefused) {
  struct Case {
    const char* args;
    std::optional<MessageKind> kind;  // none: refused
  };
  const Case cases[] = {
      {R"({"message":"m","ask":true})", MessageKind::kInfo},
      {R"({"message":"m","ask":true,"kind":null})", MessageKind::kInfo},
      {R"({"message":"m","ask":true,"kind":"info"})", MessageKind::kInfo},
      {R"({"message":"m","ask":true,"kind":"warning"})", MessageKind::kWarning},
      {R"({"message":"m","ask":false,"kind":"error"})", MessageKind::kError},
      {R"({"message":"m","kind":"Warning"})", std::nullopt},
      {R"({"message":"m","kind":"fatal"})", std::nullopt},
      {R"({"message":"m","kind":2})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_dialog_request("dialog|message", Json::parse(c.args));
    ASSERT_EQ(parsed.ok(), c.kind.has_value()) << c.args;
    if (c.kind) {
      EXPECT_EQ(parsed->message_kind, *c.kind) << c.args;
    }
  }
  EXPECT_FALSE(parse_dialog_request("dialog|other", Json::object()).ok());
  EXPECT_FALSE(parse_dialog_request("fs|read", Json::object()).ok());
  for (MessageKind k : {MessageKind::kInfo, MessageKind::kWarning, MessageKind::kError})
    EXPECT_EQ(message_kind_from_name(message_kind_name(k)), k);

  // The call shows what the parse read, and a refused kind shows nothing.
  BareServices page{PageServiceOptions{}};
  page.windows.answer = true;
  EXPECT_EQ(
      page.call("dialog|message", Json{{"message", "Delete?"}, {"ask", true}, {"kind", "warning"}, {"title", "Q"}}),
      "ok:true");
  ASSERT_EQ(page.windows.dialogs.size(), 1u);
  EXPECT_EQ(page.windows.dialogs[0].kind, "message");
  EXPECT_EQ(page.windows.dialogs[0].message, "Delete?");
  EXPECT_TRUE(page.windows.dialogs[0].ask);
  EXPECT_EQ(page.windows.dialogs[0].title, "Q");
  EXPECT_EQ(page.windows.dialogs[0].message_kind, MessageKind::kWarning);
  EXPECT_EQ(page.call("dialog|message", Json{{"message", "x"}, {"kind", "loud"}}).substr(0, 4), "err:");
  EXPECT_EQ(page.windows.dialogs.size(), 1u);
}

// The files picked for a page to open are handed to the scope; a folder pick or a save pick
// grants nothing here (the pages grant the folders they work in themselves).
TEST(PageDialogs, PickedFilesAreGrantedToThePages) {
  std::vector<std::string> granted;
  PageServiceOptions o;
  o.file_chosen = [&](const std::string& p) { granted.push_back(p); };
  BareServices page{std::move(o)};
  page.windows.answer = Json::array({"/a/x.md", "/b/y.md"});
  EXPECT_EQ(page.call("dialog|open", Json{{"multiple", true}}), R"(ok:["/a/x.md","/b/y.md"])");
  page.windows.answer = "/c/z.ics";
  EXPECT_EQ(page.call("dialog|open", Json::object()), R"(ok:"/c/z.ics")");
  page.windows.answer = "/d";
  EXPECT_EQ(page.call("dialog|open", Json{{"directory", true}}), R"(ok:"/d")");
  EXPECT_EQ(page.call("dialog|save", Json::object()), R"(ok:"/d")");
  EXPECT_EQ(granted, (std::vector<std::string>{"/a/x.md", "/b/y.md", "/c/z.ics"}));
}

// A save dialog's answer is handed over for writing, apart from the files picked to read.
TEST(PageDialogs, ASavedFileIsGrantedForWritingOnly) {
  std::vector<std::string> read, written;
  PageServiceOptions o;
  o.file_chosen = [&](const std::string& p) { read.push_back(p); };
  o.file_to_save = [&](const std::string& p) { written.push_back(p); };
  BareServices page{std::move(o)};
  page.windows.answer = "/e/out.md";
  EXPECT_EQ(page.call("dialog|save", Json::object()), R"(ok:"/e/out.md")");
  page.windows.answer = "/e/in.md";
  EXPECT_EQ(page.call("dialog|open", Json::object()), R"(ok:"/e/in.md")");
  page.windows.answer = nullptr;
  EXPECT_EQ(page.call("dialog|save", Json::object()), "ok:null");
  EXPECT_EQ(written, (std::vector<std::string>{"/e/out.md"}));
  EXPECT_EQ(read, (std::vector<std::string>{"/e/in.md"}));
}

// A store's keys are listed and cleared from a snapshot the operation keeps while it walks it.
TEST(PageStores, ListsEntriesAndClearsEveryKey) {
  quillmar::testing::TempDir dir;
  StoreFiles files(dir.str());
  PageServiceOptions o;
  o.stores = [&] { return &files; };
  BareServices page{std::move(o)};
  auto run = [&](const std::string& op, Json args) {
    args["path"] = "gate.json";
    return page.call(op, args);
  };
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(run("store|set", {{"key", k}, {"value", {{"n", 1}}}}), "ok:null");
  EXPECT_EQ(run("store|keys", Json::object()), R"(ok:["a","b","c"])");
  EXPECT_EQ(run("store|clear", Json::object()), "ok:null");
  EXPECT_EQ(run("store|keys", Json::object()), "ok:[]");
  EXPECT_EQ(run("store|entries", Json::object()), "ok:{}");
}

}  // namespace
}  // namespace quillmar::shell
