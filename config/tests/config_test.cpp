// The compiled-in configuration: asset lookup with its fallbacks, the page policy, the
// link-opening expression, the access table's globs and the path scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "quillmar/config/access_table.h"
#include "quillmar/config/app_config.h"
#include "quillmar/config/asset_table.h"
#include "quillmar/config/path_scope.h"
#include "quillmar/platform/paths.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::config {
namespace {

// The stored form answers the same key with the same bytes, still compressed.
TEST(Assets, RequestsResolveThroughTheFallbacks) {
  // The rows cover an exact key, a key found by adding .html, one found after percent-decoding
  // (%2D is a hyphen), and /index.html for whatever matches nothing, a missing script included.
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/note-window.html", "/note-window.html"},
      {"/note-window", "/note-window.html"},
      {"/note%2Dwindow.html", "/note-window.html"},
      {"/settings/general", "/index.html"},
      {"/assets/missing-abc.js", "/index.html"},
      {"/theme-init.js", "/theme-init.js"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(c.path, "default-src 'self'; script-src 'self'");
    // An absent asset has to end the test here, because the lines below dereference it.
    ASSERT_TRUE(a.has_value()) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    auto stored = stored_asset(c.path);
    ASSERT_TRUE(stored.has_value()) << c.path;
    EXPECT_EQ(stored->key, c.key) << c.path;
    EXPECT_EQ(stored->mime, a->mime) << c.path;
    auto bytes = reinterpret_cast<const unsigned char*>(stored->brotli.data());
    // An empty result from decompress compares unequal to the body, so a stream that fails to
    // unpack fails this check as well.
    EXPECT_EQ(decompress(bytes, stored->brotli.size()), a->body) << c.path;
  }
}

TEST(Assets, PagesCarryEveryScriptHashAndNoNonce) {
  LocalOrigins origins{"asset", "", "vault"};
  std::string base = content_security_policy(origins);
  auto page = serve_asset("/index.html", base);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime, "text/html");
  auto hashes = script_hashes_for_page("/index.html");
  // With no hashes the loop below would pass without checking anything.
  ASSERT_FALSE(hashes.empty());
  for (const auto& h : hashes) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_NE(page->csp.find(h), std::string::npos);
  }
  EXPECT_EQ(page->csp.find("nonce-"), std::string::npos);
  auto script = serve_asset("/theme-init.js", base);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->mime, "text/javascript");
  // The script was served with the same base policy as the page, yet its answer carries none.
  EXPECT_TRUE(script->csp.empty());
  // The page's document type, in either case (the formatter writes it in lower case).
  std::string head = page->body.substr(0, 64);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can become.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("<!doctype html>"), std::string::npos);
}

TEST(Assets, CorruptStreamIsAbsent) {
  const unsigned char junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  EXPECT_FALSE(decompress(junk, sizeof junk).has_value());
  // asset_bytes looks up the key alone; serve_asset would answer an unknown path with /index.html.
  EXPECT_FALSE(asset_bytes("/nope").has_value());
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  // The byte FF cannot occur in UTF-8, so it becomes EF BF BD, the encoding of U+FFFD. The
  // three-byte sequence below is valid and passes through unchanged, and a percent sign without
  // two hex digits after it stays literal.
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%E3%81%82"), "\xE3\x81\x82");
  EXPECT_EQ(percent_decode("100%"), "100%");
}

TEST(Policy, ElevenDirectivesWithTheVaultOrigin) {
  std::string p = content_security_policy(LocalOrigins{"asset", "", "vault"});
  // Ten semicolons separate eleven directives; a trailing one would make the count eleven and
  // fail, as would adding or dropping a directive.
  EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 10);
  EXPECT_NE(p.find("connect-src vault://localhost"), std::string::npos);
  EXPECT_NE(p.find("frame-src blob: vault://localhost"), std::string::npos);
  EXPECT_NE(p.find("object-src 'none'"), std::string::npos);
  // This is one substring, so the order of the image sources is pinned along with their presence.
  EXPECT_NE(p.find("img-src 'self' data: blob: asset: asset://localhost vault://localhost"), std::string::npos);
}

TEST(LinkOpening, WholeTargetMustMatch) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://example.com", true},
      {"http://a.b", true},
      {"mailto:ab", true},
      {"mailto:a", false},
      {"tel:12", true},
      {"ftp://example.com", false},
      {"/home/user/file.txt", false},
      {"see https://x.y", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://a", false},
      {"https://ab\nc", false},
      {"https:///x", false},
      {"https://ab\rc", false},
      {"https://\xc3\xa9t\xc3\xa9", false},
      {"tel:1\xc3\xa9", true},
      {"mailto:a_b", true},
      {"HTTPS://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_target_allowed(c.target), c.allowed) << c.target;
}

TEST(AccessTable, GlobsAndMainOnlyGrants) {
  EXPECT_TRUE(operation_allowed("window|minimize", "note-7f3a"));
  EXPECT_FALSE(operation_allowed("window|set_decorations", "note-7f3a"));
  EXPECT_TRUE(operation_allowed("window|set_decorations", "main"));
  EXPECT_FALSE(operation_allowed("window|minimize", "settings"));
  // The explicit length keeps the NUL and the x after it in the label. Built from a plain C
  // string, the view would stop at four characters, equal main and be granted.
  EXPECT_FALSE(operation_allowed("window|set_decorations", std::string_view("main\0x", 6)));
  // Being main is not enough: an operation the table does not grant is refused there too.
  EXPECT_FALSE(operation_allowed("window|set_size", "main"));
  EXPECT_TRUE(operation_allowed("window|start_dragging", "note-7f3a"));
  // Compact windows may ask whether they are maximized but not change it, so a grant to one window
  // operation says nothing about its neighbours.
  EXPECT_TRUE(operation_allowed("window|is_maximized", "compact-nb1"));
  EXPECT_FALSE(operation_allowed("window|toggle_maximize", "compact-nb1"));
  EXPECT_TRUE(operation_allowed("fs|read_text_file", "compact-nb1"));
  EXPECT_TRUE(operation_allowed("path|resolve_directory", "note-1"));
  EXPECT_FALSE(operation_allowed("fs|write_file", "settings"));
  // Seven operations against three labels make 21 grants, and each operation is also refused to
  // settings, which shows that they are not open to every window.
  for (const char* op : {"updater|check", "updater|download", "updater|install", "updater|download_and_install",
                         "resources|close", "process|exit", "process|restart"}) {
    for (const char* label : {"main", "note-1", "compact-nb1"}) EXPECT_TRUE(operation_allowed(op, label)) << op;
    EXPECT_FALSE(operation_allowed(op, "settings")) << op;
  }
  EXPECT_EQ(acl_refusal("window|set_size"), "Command window|set_size not allowed by ACL");
}

TEST(PathScope, AdmitsBelowCanonicalFoldersOnly) {
  quillmar::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "vault" / "nb");
  // vault2 begins with the same letters as vault, so comparing paths as bare string prefixes would
  // wrongly admit b.png below.
  std::filesystem::create_directories(tmp / "vault2");
  std::filesystem::create_directory_symlink(tmp / "vault", tmp / "link");
  quillmar::testing::write_file(tmp / "vault" / "nb" / "a.png", "x");
  quillmar::testing::write_file(tmp / "vault2" / "b.png", "x");
  PathScope scope;
  EXPECT_EQ(scope.allow_directory("relative/dir").message(), "path must be absolute");
  // Allowed through the symlink, the folder is stored as the real vault, which is why both
  // spellings of a.png are admitted next.
  ASSERT_TRUE(scope.allow_directory((tmp / "link").string()).ok());
  EXPECT_TRUE(scope.allows((tmp / "vault" / "nb" / "a.png").string()));
  EXPECT_TRUE(scope.allows((tmp / "link" / "nb" / "a.png").string()));
  EXPECT_FALSE(scope.allows((tmp / "vault2" / "b.png").string()));
  // The path starts inside the allowed folder, but its two dot-dot steps climb out of vault, so it
  // canonicalizes to vault2/b.png and is refused.
  EXPECT_FALSE(scope.allows((tmp / "vault" / "nb" / ".." / ".." / "vault2" / "b.png").string()));
}

TEST(PathScope, AdmitsAFileAloneByItsCanonicalPath) {
  quillmar::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "out" / "sub");
  std::filesystem::create_directory_symlink(tmp / "out", tmp / "link");
  quillmar::testing::write_file(tmp / "out" / "a.png", "x");
  quillmar::testing::write_file(tmp / "out" / "b.png", "x");
  quillmar::testing::write_file(tmp / "out" / "sub" / "c.png", "x");
  PathScope scope;
  EXPECT_EQ(scope.allow_file("relative.png").message(), "path must be absolute");
  // allow_file needs the file to exist, since it stores the canonical path of the file itself.
  EXPECT_TRUE(scope.allow_file((tmp / "out" / "gone.png").string()).IsNotFound());
  ASSERT_TRUE(scope.allow_file((tmp / "link" / "a.png").string()).ok());
  // allow_file does not check that the path is a regular file. A folder given to it becomes a
  // single exact entry, so sub is admitted while c.png inside it is not.
  ASSERT_TRUE(scope.allow_file((tmp / "out" / "sub").string()).ok());
  EXPECT_TRUE(scope.allows((tmp / "out" / "a.png").string()));
  EXPECT_TRUE(scope.allows((tmp / "link" / "a.png").string()));
  EXPECT_TRUE(scope.allows((tmp / "out" / "sub").string()));
  // Neither its neighbours nor, for a folder, what it holds.
  EXPECT_FALSE(scope.allows((tmp / "out" / "b.png").string()));
  EXPECT_FALSE(scope.allows((tmp / "out").string()));
  EXPECT_FALSE(scope.allows((tmp / "out" / "sub" / "c.png").string()));
}

// A file the user picked or dropped is for reading; a save dialog's answer is for writing
// that one file, which may not exist yet; a folder admits both.
TEST(PathScope, FilesAreAdmittedForTheAccessTheUserGave) {
  using Access = PathScope::Access;
  quillmar::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "out");
  std::filesystem::create_directories(tmp / "vault");
  std::filesystem::create_directory_symlink(tmp / "out", tmp / "link");
  quillmar::testing::write_file(tmp / "out" / "dropped.md", "x");
  // contains compares the string it is given without canonicalizing it, so the expected paths must
  // be built on the canonical folder; the temporary directory may itself be reached through a
  // symlink.
  const std::string out = *os::canonicalize((tmp / "out").string());
  PathScope scope;
  ASSERT_TRUE(scope.allow_file((tmp / "out" / "dropped.md").string()).ok());
  // saved.md does not exist at this point. The folder behind link is resolved and the name joined
  // to it, so the entry is out/saved.md, the path checked below.
  ASSERT_TRUE(scope.allow_file_for_writing((tmp / "link" / "saved.md").string()).ok());
  ASSERT_TRUE(scope.allow_directory((tmp / "vault").string()).ok());
  EXPECT_TRUE(scope.contains(out + "/dropped.md", Access::kRead));
  EXPECT_FALSE(scope.contains(out + "/dropped.md", Access::kWrite));
  EXPECT_TRUE(scope.contains(out + "/saved.md", Access::kRead));
  EXPECT_TRUE(scope.contains(out + "/saved.md", Access::kWrite));
  EXPECT_FALSE(scope.contains(out + "/other.md", Access::kRead));
  const std::string vault = *os::canonicalize((tmp / "vault").string());
  // new.md is never created: a folder entry covers names below it for writing as well as reading,
  // whatever access is asked.
  EXPECT_TRUE(scope.contains(vault + "/new.md", Access::kWrite));
  // A later pick to read leaves a file saved to writable.
  quillmar::testing::write_file(tmp / "out" / "saved.md", "y");
  // The file had to be written first, or allow_file would answer NotFound and never reach the
  // existing entry.
  ASSERT_TRUE(scope.allow_file((tmp / "out" / "saved.md").string()).ok());
  EXPECT_TRUE(scope.contains(out + "/saved.md", Access::kWrite));
  EXPECT_EQ(scope.allow_file_for_writing("relative.md").message(), "path must be absolute");
  // The missing part here is the parent folder, unlike saved.md, where just the file was missing.
  EXPECT_TRUE(scope.allow_file_for_writing((tmp / "none" / "x.md").string()).IsNotFound());
  // The root is absolute but ends in no plain file name, so it is refused as an argument before
  // any folder is looked up.
  EXPECT_EQ(scope.allow_file_for_writing("/").code(), StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace quillmar::config
