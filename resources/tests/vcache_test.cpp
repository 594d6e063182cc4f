// The decoded-image cache: entries written and read back through the commands, stale and
// damaged entries, entries made by hand at the length bounds, and the sweep.
#include "quillmar/resources/vcache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quillmar/db/sync_ignore.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/testsupport/requirement.h"
#include "read_fixture.h"

namespace quillmar::resources {
namespace {

using namespace testing;  // NOLINT: the fixture's names
using quillmar::testing::read_file;
using quillmar::testing::write_file;

const std::string kHelloEntry = R"({"bytes_base64":"aGVsbG8=","mime_type":"text/plain"})";

struct Cache {
  explicit Cache(ReadApp& a) : a(a) {
    fs::create_directories(resource.parent_path());
    write_file(resource, "encrypted resource");
    // The resource was written a while ago; the entries are written now.
    fs::last_write_time(resource, fs::last_write_time(resource) - std::chrono::seconds(10));
  }
  std::string save(const std::string& base64, const std::string& mime, const Json& id = "nb",
                   const std::string& path = "") {
    return a.call("save_resource_vcache", {{"vcacheDir", dir.string()},
                                           {"resourcePath", path.empty() ? resource.string() : path},
                                           {"bytesBase64", base64},
                                           {"mimeType", mime},
                                           {"notebookId", id}});
  }
  std::string load(const Json& id = "nb", const std::string& path = "") {
    return a.call(
        "load_resource_vcache",
        {{"vcacheDir", dir.string()}, {"resourcePath", path.empty() ? resource.string() : path}, {"notebookId", id}});
  }
  fs::path entry() const { return dir / "img.png.bin"; }

  ReadApp& a;
  fs::path resource = a.dir / "nb" / "img.png";
  fs::path dir = a.dir / "nb" / ".vcache";
};

TEST(Vcache, RoundTripAndEntryLayout) {
  ReadApp a;
  Cache c(a);
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain"), "null");
  EXPECT_EQ(fs::file_size(c.entry()), 47u);  // 12 + 4 + 10 + 5 + 16
  EXPECT_FALSE(fs::exists(c.dir / "img.png.tmp"));
  EXPECT_EQ(c.load(), kHelloEntry);
  EXPECT_EQ(c.load("nb-uncached"), kHelloEntry);  // decoded for the call
  // A second save draws a fresh nonce.
  const std::string first = read_file(c.entry());
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain"), "null");
  EXPECT_NE(read_file(c.entry()).substr(0, 12), first.substr(0, 12));
  // Empty type and content: a payload of 4 bytes.
  ASSERT_EQ(c.save("", ""), "null");
  EXPECT_EQ(fs::file_size(c.entry()), 32u);
  EXPECT_EQ(c.load(), R"({"bytes_base64":"","mime_type":""})");
}

TEST(Vcache, FolderAndEntryCarryTheIgnoreMark) {
  ReadApp a;
  Cache c(a);
  const bool attrs = os::set_xattr(a.dir.str(), "user.quillmar.probe", "1").ok();
  QM_SKIP_UNLESS(attrs, "no user extended attributes on this volume");
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain"), "null");
  EXPECT_TRUE(db::is_dropbox_ignored(c.dir.string()));
  EXPECT_TRUE(db::is_dropbox_ignored(c.entry().string()));
}

TEST(Vcache, FreshnessByLastWriteTime) {
  ReadApp a;
  Cache c(a);
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain"), "null");
  // Equal times are fresh; a later resource makes the entry stale, which stays on disk.
  fs::last_write_time(c.resource, fs::last_write_time(c.entry()));
  EXPECT_EQ(c.load(), kHelloEntry);
  fs::last_write_time(c.resource, fs::last_write_time(c.entry()) + std::chrono::nanoseconds(1));
  EXPECT_EQ(c.load(), "null");
  EXPECT_TRUE(fs::exists(c.entry()));
  // Without the resource the entry cannot be judged and is used.
  fs::remove(c.resource);
  EXPECT_EQ(c.load(), kHelloEntry);
}

TEST(Vcache, EntriesThatReadAsNone) {
  ReadApp a;
  Cache c(a);
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain"), "null");
  const std::string good = read_file(c.entry());
  EXPECT_EQ(c.load("nb-short"), "null");  // a key of 31 bytes
  EXPECT_EQ(c.load(), kHelloEntry);

  // Sealed by hand: nonce, ciphertext and tag under the notebook key.
  auto sealed = [](const crypto::Bytes& payload, crypto::ByteView key = kKey) {
    crypto::Bytes image(12 + payload.size() + 16, 7);
    EXPECT_TRUE(crypto::gcm_seal(key, image.data(), {}, payload, image.data() + 12).ok());
    return text_of(image);
  };
  std::string flipped = good;
  flipped[20] ^= 0x01;
  const std::string cases[] = {
      good.substr(0, 27),                        // too short to hold a nonce and a tag
      sealed({}),                                // 28 bytes that authenticate: no length field
      sealed({3, 0, 0}),                         // 3 bytes
      sealed({5, 0, 0, 0, 'a', 'b', 'c', 'd'}),  // a type longer than the payload
      sealed({0, 0, 0, 0, 'x'}, kOtherKey),      // another key
      flipped,
      "",
  };
  for (const std::string& image : cases) {
    write_file(c.entry(), image);
    fs::last_write_time(c.entry(), fs::last_write_time(c.resource) + std::chrono::seconds(1));
    EXPECT_EQ(c.load(), "null") << image.size();
  }
  write_file(c.entry(), sealed({4, 0, 0, 0, 't', 'y', 'p', 'e', 0xff, 1}));
  EXPECT_EQ(c.load(), R"({"bytes_base64":"/wE=","mime_type":"type"})");
  write_file(c.entry(), sealed({2, 0, 0, 0, 'a', 0xff}));
  EXPECT_EQ(c.load(), std::string(R"({"bytes_base64":"","mime_type":"a)") + "\xEF\xBF\xBD\"}");
  fs::remove(c.entry());
  EXPECT_EQ(c.load(), "null");
}

TEST(Vcache, RefusedInputs) {
  ReadApp a;
  Cache c(a);
  const std::string key_size = "err:key must be 32 bytes, got 31";
  EXPECT_EQ(c.save("aGVsbG8=", "text/plain", "nb-short"), key_size);
  EXPECT_FALSE(fs::exists(c.dir));  // refused before the folder is made
  EXPECT_EQ(c.save("aGVsbG8=", "text/plain", nullptr), "err:notebook_key_unresolved");
  EXPECT_EQ(c.save("aGVsbG8=", "text/plain", "nb-bad"), "err:invalid_master_key_format");
  EXPECT_EQ(c.load(nullptr), "err:notebook_key_unresolved");
  for (const std::string& path : {std::string("/"), (a.dir / "nb" / "..").string(), std::string("..")}) {
    EXPECT_EQ(c.save("aGVsbG8=", "text/plain", "nb", path), "err:リソースパスからファイル名取得失敗: " + path);
    EXPECT_EQ(c.load("nb", path), "err:リソースパスからファイル名取得失敗: " + path);
  }
  EXPECT_TRUE(fs::is_directory(c.dir));  // made and marked before the name was taken
  // A trailing separator or "." does not matter.
  ASSERT_EQ(c.save("aGVsbG8=", "text/plain", "nb", c.resource.string() + "/."), "null");
  EXPECT_EQ(c.load("nb", c.resource.string() + "/"), kHelloEntry);

  EXPECT_EQ(c.save("aGVsbG8", "text/plain"), "err:base64デコードエラー: invalid length 7");
  EXPECT_EQ(c.save("aGVsbG9=", "text/plain"), "err:base64デコードエラー: invalid last symbol at offset 6");
  EXPECT_FALSE(fs::exists(c.dir / "img.png.tmp"));
  EXPECT_EQ(c.load(), kHelloEntry);  // the earlier entry is untouched

  // A folder in the way of the temporary file.
  fs::create_directories(c.dir / "img.png.tmp");
  const std::string reply = c.save("aGVsbG8=", "text/plain");
  EXPECT_EQ(reply, "err:vcache一時ファイル書き込みエラー: Is a directory (os error 21)");
  write_file(a.dir / "file", "x");
  EXPECT_EQ(a.call("save_resource_vcache", {{"vcacheDir", (a.dir / "file" / ".vcache").string()},
                                            {"resourcePath", c.resource.string()},
                                            {"bytesBase64", ""},
                                            {"mimeType", ""},
                                            {"notebookId", "nb"}}),
            "err:vcacheディレクトリ作成エラー: Not a directory (os error 20)");
}

TEST(Vcache, Sweep) {
  ReadApp a;
  const fs::path dir = a.dir / "nb" / ".vcache";
  fs::create_directories(dir / "sub.bin");
  for (const char* name : {"keep.png.bin", "old.png.bin", ".bin", "bin", "x.tmp", "x.BIN", "Keep.png.bin"}) {
    write_file(dir / name, "e");
  }
  write_file(dir / "sub.bin" / "inner.bin", "e");
  auto sweep = [&](const fs::path& folder, Json keep) {
    return a.call("sweep_orphan_vcache", {{"vcacheDir", folder.string()}, {"validBinFilenames", keep}});
  };
  fs::create_directories(a.dir / "other" / ".Vcache");
  write_file(a.dir / "other" / ".Vcache" / "a.bin", "e");
  for (const fs::path& other : {a.dir / "other" / ".Vcache", a.dir / "nb" / ".vcache2", a.dir / "nb" / "vcache",
                                a.dir / "missing" / ".vcache"}) {
    EXPECT_EQ(sweep(other, Json::array()), "0") << other;
  }
  EXPECT_TRUE(fs::exists(a.dir / "other" / ".Vcache" / "a.bin"));
  // "Keep.png.bin" differs from the listed name in case only: it goes.
  EXPECT_EQ(sweep(dir, {"keep.png.bin"}), "3");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "keep.png.bin", "sub.bin", "x.BIN", "x.tmp"}));
  EXPECT_TRUE(fs::exists(dir / "sub.bin" / "inner.bin"));
  EXPECT_EQ(sweep(dir.string() + "/", Json::array()), "1");
  EXPECT_EQ(sweep(dir, Json::array()), "0");

  // A ".vcache" that is a link to a folder outside the vault is not swept, and a ".bin"
  // entry that links outside goes as a link.
  const fs::path outside = a.dir / "outside";
  fs::create_directories(outside);
  write_file(outside / "a.bin", "keep");
  fs::create_directories(a.dir / "linked");
  fs::create_directory_symlink(outside, a.dir / "linked" / ".vcache");
  EXPECT_EQ(sweep(a.dir / "linked" / ".vcache", Json::array()), "0");
  fs::create_symlink(outside / "a.bin", dir / "out.bin");
  EXPECT_EQ(sweep(dir, {"keep.png.bin"}), "1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.bin")));
  EXPECT_EQ(read_file(outside / "a.bin"), "keep");
}

}  // namespace
}  // namespace quillmar::resources
