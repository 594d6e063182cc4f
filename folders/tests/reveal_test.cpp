// Confining a reveal to its notebook: the relative path table, the folder-name suffix that
// is shown as an item, and the fallback from a missing item to its nearest existing
// ancestor on a real folder tree with a link leading out.
#include "quillmar/folders/reveal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/platform/paths.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using Components = std::vector<std::string>;

// The parser splits at forward slashes only and keeps each component byte for byte, so case, inner
// dots and a trailing space survive. The text "." is accepted as an empty list, meaning the
// notebook root, which differs from a refusal. COM0, COM10 and console sit close to the reserved
// device names and must still pass.
TEST(RevealPath, AcceptedTexts) {
  const std::pair<std::string, Components> cases[] = {
      {".", {}},
      {"sub/photo.png", {"sub", "photo.png"}},
      {"sub\\photo.png", {"sub\\photo.png"}},  // a backslash belongs to the name
      {"\\\\server\\share", {"\\\\server\\share"}},
      {"COM0/COM10/console", {"COM0", "COM10", "console"}},
      {"Case Kept/a.b c./x ", {"Case Kept", "a.b c.", "x "}},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_reveal_rel_path(text);
    // Stops the test here, because dereferencing an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

// The refusals fall into groups: an empty text, empty components from a leading, doubled or
// trailing slash, components made only of dots and spaces, characters such as ":" or "*", control
// characters, and device names in any case, with or without an extension.
TEST(RevealPath, RefusedTexts) {
  // The last entry gives its length because a plain literal would end at the NUL and test just
  // "a". In "a\x01z" the "z" ends the hex escape; a hex digit there would become part of it.
  const std::string refused[] = {"",         "/sub",  "a//b",   "a/",     "./a",
                                 "a/../b",   "a/...", "a/ ",    "..",     ". .",
                                 "c:x",      "a*b",   "a|b",    "a<b",    "a>b",
                                 "a?b",      "a\"b",  "a\x01z", "NUL",    "Com1.log",
                                 "aux .txt", "lpt3",  "x/CON",  "prn.md", std::string("a\0b", 3)};
  for (const auto& text : refused) EXPECT_FALSE(parse_reveal_rel_path(text).has_value()) << text;
}

TEST(RevealPath, ClsidSuffix) {
  EXPECT_TRUE(has_clsid_suffix("Box.{0123ABCD-0000-4000-8000-00000000abcd}"));
  // Only the end of the name decides; an earlier brace group does no harm.
  EXPECT_TRUE(has_clsid_suffix("a.{x}.{0123ABCD-0000-4000-8000-00000000abcd}"));
  EXPECT_FALSE(has_clsid_suffix("Box{0123ABCD-0000-4000-8000-00000000abcd}"));
  EXPECT_FALSE(has_clsid_suffix("Box.{0123ABCD-0000-4000-8000-00000000abcg}"));
  // One hyphen is shifted, giving groups of 9 and 3 digits instead of 8 and 4. The length is
  // unchanged, so a check of length and character set alone would let it through.
  EXPECT_FALSE(has_clsid_suffix("Box.{0123ABCD0-000-4000-8000-00000000abcd}"));
  EXPECT_FALSE(has_clsid_suffix("Box.{0123ABCD-0000-4000-8000-00000000abcd}x"));
  EXPECT_FALSE(has_clsid_suffix("Box.{0123ABCD-0000-4000-8000-00000000abc}"));
}

TEST(RevealResolve, TargetsOnARealTree) {
  TempDir tmp;
  const fs::path work = tmp / "Work";
  fs::create_directories(work / "sub" / "dir");
  fs::create_directories(tmp / "outside");
  fs::create_directories(work / "Box.{0123ABCD-0000-4000-8000-00000000abcd}");
  quillmar::testing::write_file(work / "sub" / "photo.png", "png");
  fs::create_directory_symlink(tmp / "outside", work / "out");
  // Expected paths are built by appending to this text, so it must already be canonical: the
  // temporary folder may itself be reached through a link.
  const std::string root = *os::canonicalize(work.string());
  const std::string sub = root + "/sub";
  struct Case {
    Components rel;
    std::string error;  // empty when a target is expected
    std::string path;
    shell::RevealMode mode = shell::RevealMode::kOpen;
  };
  // A folder opens itself and a file is selected. For {"sub", "photo.png", "x"} the climb passes
  // the file and ends at the folder "sub". The Box folder is selected although it is a folder,
  // because of its suffix. {"out", "missing"} climbs to a link that leads outside, which is an
  // error and not a reason to climb on to the root.
  const Case cases[] = {
      {{}, "", root},
      {{"sub"}, "", sub},
      {{"sub", "dir"}, "", sub + "/dir"},
      {{"sub", "photo.png"}, "", sub + "/photo.png", shell::RevealMode::kSelect},
      {{"sub", "missing.png"}, "", sub},
      {{"a", "b", "c"}, "", root},
      {{"sub", "photo.png", "x"}, "", sub},
      {{"Box.{0123ABCD-0000-4000-8000-00000000abcd}"},
       "",
       root + "/Box.{0123ABCD-0000-4000-8000-00000000abcd}",
       shell::RevealMode::kSelect},
      {{"out"}, "reveal_outside", ""},
      {{"out", "missing"}, "reveal_outside", ""},
  };
  for (const auto& c : cases) {
    auto got = resolve_reveal_target(root, c.rel);
    // The root case has no components, and back() on an empty vector is undefined.
    std::string where = c.rel.empty() ? "." : c.rel.back();
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << where;
      // A refused target has no path or mode to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << where << ": " << got.status().message();
    EXPECT_EQ(got->path, c.path) << where;
    EXPECT_EQ(got->mode, c.mode) << where;
  }
}

TEST(RevealResolve, RootsThatCannotBeShown) {
  TempDir tmp;
  fs::create_directories(tmp / "Vault.{0123ABCD-0000-4000-8000-00000000abcd}");
  quillmar::testing::write_file(tmp / "file", "x");
  const std::string base = *os::canonicalize(tmp.str());
  const std::string clsid_root = base + "/Vault.{0123ABCD-0000-4000-8000-00000000abcd}";
  EXPECT_EQ(resolve_reveal_target(clsid_root, {}).status().message(), "reveal_unavailable");
  EXPECT_EQ(resolve_reveal_target(base + "/file", {}).status().message(), "reveal_unavailable");
  // The climb from the missing "x" ends at the root, which is a file, so there is no folder left
  // to open.
  EXPECT_EQ(resolve_reveal_target(base + "/file", {"x"}).status().message(), "reveal_unavailable");
  // The parent of the deleted root exists, yet the fallback must not climb above the root to reach
  // it.
  EXPECT_EQ(resolve_reveal_target(base + "/deleted", {"a"}).status().message(), "reveal_unavailable");
}

}  // namespace
}  // namespace quillmar::folders
