// The local-file address on a real folder: the file answered is the file the check saw,
// even while a link on its way is swapped to and fro.
#include "quillmar/shell/local_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/testsupport/folder_swap.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::shell {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::write_file;

std::string body_of(const SchemeAnswer& a) { return std::string(a.body.begin(), a.body.end()); }

// A folder on the way swapped to and fro with a link out of the admitted folder: each
// request answers the inside file or "forbidden", never a byte of the outside one.
TEST(LocalFile, AFolderSwappedForALinkNeverServesAnOutsideByte) {
  quillmar::testing::TempDir root;
  fs::create_directories(root / "in" / "real");
  fs::create_directories(root / "out");
  write_file(root / "in" / "real" / "a.png", "inside");
  write_file(root / "out" / "a.png", "OUTSIDE");
  const std::string inside = os::canonicalize((root / "in").string()).value();
  const LocalFileCheck check = [inside](const std::string& canonical) { return os::is_within(inside, canonical); };
  const std::string address = os::percent_encode((root / "in" / "real" / "a.png").string(), "/");
  long served = 0, refused = 0, outside = 0;
  {
    quillmar::testing::FolderSwap swap(root / "in" / "real", root / "out");
    for (int i = 0; i < 20000; ++i) {
      const SchemeAnswer a = answer_local_file(address, check);
      if (a.status == 200 && body_of(a) == "inside") ++served;
      if (a.status == 403 && body_of(a) == "forbidden") ++refused;
      if (body_of(a).find("OUTSIDE") != std::string::npos) ++outside;
    }
  }
  EXPECT_EQ(outside, 0) << served << " served, " << refused << " refused";
  EXPECT_EQ(served + refused, 20000);
}

// The check is handed the opened file's canonical path, whatever the address spelt.
TEST(LocalFile, TheCheckSeesWhereTheOpenedFileIs) {
  quillmar::testing::TempDir root;
  fs::create_directories(root / "in");
  write_file(root / "in" / "b.txt", "b");
  fs::create_symlink(root / "in", root / "via");
  std::vector<std::string> seen;
  const SchemeAnswer a =
      answer_local_file(os::percent_encode((root / "via" / "." / "b.txt").string(), "/"), [&](const std::string& c) {
        seen.push_back(c);
        return true;
      });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body_of(a), "b");
  EXPECT_EQ(seen, (std::vector<std::string>{os::canonicalize((root / "in" / "b.txt").string()).value()}));
  EXPECT_EQ(answer_local_file("relative/b.txt", [](const std::string&) { return true; }).status, 403);
}

}  // namespace
}  // namespace quillmar::shell
