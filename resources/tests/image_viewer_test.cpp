// Opening images in the default viewer: both modes through the dispatcher and the headless
// host's opener (its log line), the spool steps one by one around a lock, and the desktop
// opener with a stand-in xdg-open first on PATH.
#include "quillmar/resources/image_viewer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/opener.h"
#include "quillmar/testsupport/wait.h"
#include "read_fixture.h"
#include "xdg_open_stub.h"

namespace quillmar::resources {
namespace {

using namespace testing;  // NOLINT: the fixture's names
using quillmar::testing::read_file;
using quillmar::testing::write_file;

const std::string kNotImage = "err:画像形式のファイルのみ開けます";

class ImageViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((a.dir / "spool").string(), (a.dir / "temp").string());
    fs::create_directories(a.dir / "temp");
    fs::create_directories(root / "sub");
    fs::create_directories(a.dir / "vault" / "NB2");
    fs::create_directories(a.dir / "elsewhere");
    ASSERT_TRUE(folders::register_notebook_root(a.roots(), "nb", root.string()).ok());
    ASSERT_TRUE(crypto::write_chunk_file_from_bytes(pattern(300), resource.string(), kKey, "image/jpeg", "p.jpg").ok());
  }

  std::pair<std::string, std::string> open(const Json& args) {
    return call_logging_opens(a, "open_image_in_default_viewer", args);
  }
  std::vector<std::string> plain_spools() { return plain_spool_files(a.dir / "spool"); }

  ReadApp a;
  fs::path root = a.dir / "vault" / "NB";
  fs::path resource = root / "sub" / "enc.jpg";
};

TEST(IsImageFileName, Extensions) {
  for (const char* yes : {"a.jpg", "a.JPEG", "x/y.jfif", "a.png", "a.GiF", "a.webp", "a.bmp", "a.tif", "a.TIFF",
                          "a.ico", "a.heic", "a.heif", "a.avif", "a.b.png", "dir.d/a.png/"}) {
    EXPECT_TRUE(is_image_file_name(yes)) << yes;
  }
  for (const char* no :
       {"a", ".png", "dir.png/a", "a.pdf", "a.png.txt", "a.", "a.jpgx", "", "/", "a.png/..", "a.p\xffng"}) {
    EXPECT_FALSE(is_image_file_name(no)) << no;
  }
}

TEST_F(ImageViewer, PlainMode) {
  write_file(root / "sub" / "Pic.PNG", "png");
  write_file(root / "sub" / "notes.txt", "text");
  write_file(a.dir / "vault" / "NB2" / "x.png", "png");
  write_file(a.dir / "elsewhere" / "out.png", "png");
  fs::create_directory_symlink(a.dir / "elsewhere", root / "link");
  const std::string canonical = fs::canonical(root / "sub" / "Pic.PNG").string();
  struct Case {
    std::string mode;
    fs::path path;
    std::string reply, opened;
  };
  const Case cases[] = {
      {"plain", root / "sub" / ".." / "sub" / "Pic.PNG", "null", "[headless] open " + canonical + "\n"},
      {"plain", root / "sub" / "notes.txt", kNotImage, ""},
      {"plain", root / "sub" / "missing.png", "err:パス解決失敗: No such file or directory (os error 2)", ""},
      {"plain", root / "link" / "out.png", "err:Vault フォルダ外のパスは開けません", ""},
      {"plain", a.dir / "vault" / "NB2" / "x.png", "err:Vault フォルダ外のパスは開けません", ""},
      {"Plain", root / "sub" / "Pic.PNG", "err:未知のモード: Plain", ""},
      {"", root / "sub" / "Pic.PNG", "err:未知のモード: ", ""},
  };
  for (const Case& c : cases) {
    auto [reply, opened] = open({{"mode", c.mode}, {"path", c.path.string()}});
    EXPECT_EQ(reply, c.reply) << c.path;
    EXPECT_EQ(opened, c.opened) << c.path;
  }
  a.roots().roots.poison();
  EXPECT_EQ(open({{"mode", "plain"}, {"path", canonical}}).first, "err:NotebookRootIndex mutex poisoned");
}

TEST_F(ImageViewer, EncryptedMode) {
  auto [reply, opened] =
      open({{"mode", "encrypted"}, {"path", resource.string()}, {"notebookId", "nb"}, {"outputName", "Photo.JPG"}});
  ASSERT_EQ(reply, "null");
  auto spools = plain_spools();
  ASSERT_EQ(spools.size(), 1u);
  EXPECT_EQ(fs::path(spools[0]).extension(), ".jpg");
  EXPECT_EQ(read_file(spools[0]), text_of(pattern(300)));
  EXPECT_EQ(fs::status(spools[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(opened, "[headless] open " + fs::canonical(spools[0]).string() + "\n");
  EXPECT_TRUE(keys::is_spool_path(spools[0]));  // stays for the viewer until the spools go
  keys::discard_notebook_spools("nb");
  EXPECT_TRUE(plain_spools().empty());

  struct Case {
    Json args;
    std::string reply;
  };
  const std::string path = resource.string();
  const Case cases[] = {
      {{{"path", path}, {"notebookId", "nb"}}, "err:output_name が必要です"},
      {{{"path", path}, {"notebookId", "nb"}, {"outputName", nullptr}}, "err:output_name が必要です"},
      // The type is looked at before the notebook.
      {{{"path", path}, {"outputName", "photo"}}, kNotImage},
      {{{"path", path}, {"outputName", "photo.pdf"}}, kNotImage},
      {{{"path", path}, {"outputName", "a.png"}}, "err:鍵未登録（notebookId なし）: フェイルクローズ"},
      {{{"path", path}, {"notebookId", ""}, {"outputName", "a.png"}},
       "err:鍵未登録（notebookId なし）: フェイルクローズ"},
      {{{"path", path}, {"notebookId", "locked"}, {"outputName", "a.png"}}, "err:notebook_key_unresolved"},
      {{{"path", (root / "none.jpg").string()}, {"notebookId", "nb"}, {"outputName", "a.png"}},
       "err:ファイルオープンエラー: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["mode"] = "encrypted";
    auto [r, o] = open(args);
    EXPECT_EQ(r, c.reply) << json::dump(args);
    EXPECT_EQ(o, "") << json::dump(args);
    EXPECT_TRUE(plain_spools().empty()) << json::dump(args);
  }
}

// The key goes while the plaintext is written: the notebook's spools are discarded with it,
// and whatever the write left at the path is removed instead of reaching the viewer.
TEST_F(ImageViewer, LockDuringTheDecryptionClosesTheSpool) {
  auto spool = create_viewer_spool("nb", "p.JPEG");
  ASSERT_TRUE(spool.ok()) << spool.status().message();
  EXPECT_EQ(fs::path(*spool).extension(), ".jpeg");
  ASSERT_TRUE(decrypt_into_viewer_spool(a.keys(), resource.string(), "nb", *spool).ok());
  keys::discard_notebook_spools("nb");
  write_file(*spool, "plaintext written after the discard");
  auto confirmed = confirm_viewer_spool(*spool);
  ASSERT_FALSE(confirmed.ok());
  EXPECT_EQ(confirmed.status().message(), "鍵未登録（復号中にロックされた）: フェイルクローズ");
  EXPECT_FALSE(fs::exists(*spool));

  // Without the lock the same steps answer the canonical spool file.
  auto again = create_viewer_spool("nb", "p.png");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(decrypt_into_viewer_spool(a.keys(), resource.string(), "nb", *again).ok());
  auto kept = confirm_viewer_spool(*again);
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  EXPECT_EQ(*kept, fs::canonical(*again).string());
  // A failed decryption discards the spool file.
  a.remove_key("nb");
  auto third = create_viewer_spool("nb", "p.png");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(decrypt_into_viewer_spool(a.keys(), resource.string(), "nb", *third).message(), "notebook_key_unresolved");
  EXPECT_FALSE(fs::exists(*third));
  EXPECT_FALSE(keys::is_spool_path(*third));
}

// The desktop opener: xdg-open found on PATH, started with the one canonical path.
TEST_F(ImageViewer, DesktopOpenerStartsXdgOpenWithThePath) {
  testing::XdgOpenStub xdg_open(a.dir / "xdg-open-stub");
  const fs::path& record = xdg_open.record();
  const fs::path spaced = root / "sub" / "a b.png";
  write_file(spaced, "png");
  Status st = open_plain_image(a.roots(), spaced.string(), os::open_with_default);
  ASSERT_TRUE(st.ok()) << st.message();
  // The child runs on its own; its record appears whole once it has run.
  quillmar::testing::wait_until([&] { return fs::exists(record); });
  EXPECT_EQ(read_file(record), fs::canonical(spaced).string() + "\n");

  // A launcher that cannot start keeps its text behind the viewer's prefix.
  const Launcher failing = [](const std::string&) { return Status::Error("No such file or directory (os error 2)"); };
  EXPECT_EQ(open_plain_image(a.roots(), spaced.string(), failing).message(),
            "explorer.exe 起動エラー: No such file or directory (os error 2)");
  EXPECT_EQ(open_encrypted_image(a.keys(), resource.string(), "nb", "x.png", failing).message(),
            "explorer.exe 起動エラー: No such file or directory (os error 2)");
  EXPECT_EQ(plain_spools().size(), 1u);  // kept registered, as after a success
}

}  // namespace
}  // namespace quillmar::resources
