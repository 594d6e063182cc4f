// "fs|remove_tree" of the page services on a real folder: the tree below the opened root
// goes, links planted in it go as links, and neither the scope nor the root can be left.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "no_windows.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/platform/paths.h"
#include "quillmar/shell/page_services.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::shell {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::write_file;

// Builds a throwaway vault on disk and sends "fs|remove_tree" requests through a real
// PageServices, so each test checks both the reply text and what is left on disk. The constructor
// lays out a trash entry to remove and a sibling notebook that must survive, then limits file
// access to the vault while allowing every operation. Tests plant their own links, and create the
// folder outside the vault when they need it.
class PageTreeRemoval : public ::testing::Test {
 protected:
  PageTreeRemoval() {
    fs::create_directories(trash_ / "entry" / "._data" / "res_0001");
    fs::create_directories(other_);
    write_file(other_ / "notes.db", "other notebook");
    write_file(trash_ / "entry" / "note.md", "n");
    write_file(trash_ / "entry" / "._data" / "res_0001" / "r.bin", "r");
    PageServiceOptions o;
    o.operation_allowed = [](std::string_view, std::string_view) { return true; };
    const std::string scope = os::canonicalize(vault_.string()).value();
    // The lambda outlives this constructor inside services_, so it holds its own copy of scope.
    o.fs_allowed = [scope](const std::string& p, FsAccess) { return os::is_within(scope, p); };
    services_ = std::make_unique<PageServices>(std::move(o), host_, windows_);
  }
  std::string call(Json args) {
    std::string out;
    // The callback writes to a local by reference, so this helper relies on the reply arriving
    // before call returns.
    services_->call("main", "fs|remove_tree", args,
                    [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; });
    return out;
  }

  // Declaration order matters: the paths derive from dir_, host_ takes the two streams, and
  // services_ comes last so it is destroyed before the host and windows it was given.
  quillmar::testing::TempDir dir_;
  fs::path vault_ = dir_ / "vault";
  fs::path trash_ = vault_ / ".trash";
  fs::path other_ = vault_ / "other";
  fs::path outside_ = dir_ / "outside";
  std::istringstream input_;
  std::ostringstream output_;
  headless::HeadlessHost host_{input_, output_};
  NoWindows windows_;
  std::unique_ptr<PageServices> services_;
};

TEST_F(PageTreeRemoval, RemovesTheTreeAndLinksInItAsLinks) {
  fs::create_directory_symlink(other_, trash_ / "entry" / "._data" / "swapped");
  fs::create_symlink(other_ / "notes.db", trash_ / "entry" / "file_link");
  EXPECT_EQ(call({{"root", trash_.string()}, {"path", (trash_ / "entry").string()}}), "ok:null");
  // symlink_status does not follow links, so even a dangling link left at this path would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(trash_ / "entry")));
  EXPECT_EQ(read_file(other_ / "notes.db"), "other notebook");
  EXPECT_EQ(call({{"root", trash_.string()}, {"path", (trash_ / "entry").string()}}),
            "err:No such file or directory (os error 2)");
}

TEST_F(PageTreeRemoval, RefusesWhatLiesOutsideTheRootOrTheScope) {
  fs::create_directories(outside_ / "d");
  write_file(outside_ / "d" / "f", "keep");
  fs::create_directory_symlink(other_, trash_ / "to_other");
  fs::create_directory_symlink(outside_, trash_ / "to_outside");
  const std::string root = trash_.string();
  // The target lies inside the allowed vault, yet a link in the middle of the path is still
  // refused.
  EXPECT_EQ(call({{"root", root}, {"path", (trash_ / "to_other" / "notes.db").string()}}),
            "err:Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(call({{"root", root}, {"path", (trash_ / "to_outside" / "d").string()}}),
            "err:Too many levels of symbolic links (os error 40)");
  // Here ".." leads to vault/other, which is in scope but not under the root; rfind with position
  // 0 tests only the start of the message.
  EXPECT_EQ(call({{"root", root}, {"path", (trash_ / ".." / "other").string()}}).rfind("err:`path` must lie below", 0),
            0u);
  EXPECT_EQ(call({{"root", root}, {"path", root}}).rfind("err:`path` must lie below", 0), 0u);
  // The root is out of scope too, but the error names the path.
  EXPECT_EQ(call({{"root", outside_.string()}, {"path", (outside_ / "d").string()}}),
            "err:forbidden path: " + (outside_ / "d").string());
  EXPECT_EQ(call({{"root", "rel"}, {"path", "rel/x"}}), "err:path must be absolute: rel");
  // The NUL is appended as a counted string because a literal would end at it.
  EXPECT_EQ(call({{"root", root}, {"path", root + "/x" + std::string(1, '\0')}}), std::string("err:") + kNulInPath);
  EXPECT_EQ(read_file(other_ / "notes.db"), "other notebook");
  EXPECT_EQ(read_file(outside_ / "d" / "f"), "keep");
  // A link as the entry itself is removed, not its target.
  EXPECT_EQ(call({{"root", root}, {"path", (trash_ / "to_outside").string()}}), "ok:null");
  EXPECT_EQ(read_file(outside_ / "d" / "f"), "keep");
}

}  // namespace
}  // namespace quillmar::shell
