// Legacy resources, format detection, the shard fallback and notebook identity.
#include <gtest/gtest.h>

#include <filesystem>

#include "golden_key.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::crypto {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

// Encrypts the given body under the golden key and writes it as the JSON envelope of nonce and
// ciphertext. The body is sealed correctly whatever it holds, so a test with a malformed body gets
// past decryption and fails at the body rules.
std::string legacy_file(const std::string& body_json) {
  std::string out;
  write_encrypted_blob_json(out, *encrypt_blob(as_bytes(body_json), test::golden_master_key()));
  return out;
}

constexpr const char* kUnknown = "判定できない形式です（KQ チャンク形式でもレガシーJSONでもありません）";

TEST(AnyFormat, DetectionByFirstBytes) {
  TempDir dir;
  struct Case {
    std::string contents;
    std::string error_prefix;
  };
  // One leading "{" is enough to choose the legacy reader, and "KQ" to choose the chunk reader;
  // each then fails with its own message. A lone "K" or "KX" matches neither.
  const Case cases[] = {
      {"", kUnknown},
      {"K", kUnknown},
      {"KX", kUnknown},
      {"{", "レガシーエンベロープ parse 失敗: "},
      {"KQ", "ヘッダーが短すぎます"},
  };
  for (const Case& c : cases) {
    quillmar::testing::write_file(dir / "f", c.contents);
    auto r = decrypt_file_any_format((dir / "f").string(), test::golden_master_key());
    ASSERT_FALSE(r.ok());
    // rfind with start 0 can match only at position 0, so this tests for a prefix and leaves the
    // detail after it free.
    EXPECT_EQ(r.status().message().rfind(c.error_prefix, 0), 0u) << r.status().message();
  }
  EXPECT_EQ(decrypt_file_any_format((dir / "missing").string(), test::golden_master_key())
                .status()
                .message()
                .rfind("ファイル読み込みエラー: ", 0),
            0u);
}

TEST(AnyFormat, GoldenLegacyPngIsSniffed) {
  auto r =
      decrypt_file_any_format(std::string(QUILLMAR_CRYPTO_GOLDEN_DIR) + "/legacy_png.json", test::golden_master_key());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_EQ(r->plaintext.size(), 32u);
}

TEST(LegacyResource, BodyRules) {
  struct Case {
    std::string body;
    std::string error_prefix;  // "" for success
  };
  // The missing-base64 message covers an absent member, a member of the wrong type and a body that
  // is no object. Unknown members are ignored. "aGk" fails because its padding is required, and
  // "a*k=" because "*" is outside the alphabet.
  const Case cases[] = {
      {R"({"base64":""})", ""},
      {R"({"base64":"aGk=","other":1})", ""},
      {R"({"base64":3})", "レガシーリソースに base64 がありません"},
      {R"({"data":"aGk="})", "レガシーリソースに base64 がありません"},
      {R"([1])", "レガシーリソースに base64 がありません"},
      {R"({"base64":"aGk"})", "base64 デコード失敗: "},
      {R"({"base64":"a*k="})", "base64 デコード失敗: "},
      {"not json", "レガシー本体 parse 失敗: "},
  };
  for (const Case& c : cases) {
    const std::string file = legacy_file(c.body);
    auto r = decrypt_legacy_resource(as_bytes(file), test::golden_master_key());
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.status().message().rfind(c.error_prefix, 0), 0u) << r.status().message();
    }
  }
  EXPECT_EQ(as_text(*decrypt_legacy_resource(as_bytes(legacy_file(R"({"base64":"aGk="})")), test::golden_master_key())),
            "hi");
  // The key has the right length but the wrong bytes, so the failure comes from decryption. The
  // body "{}" would otherwise give the missing-base64 message.
  EXPECT_EQ(decrypt_legacy_resource(as_bytes(legacy_file("{}")), Bytes(32, 9)).status().message(),
            "復号化に失敗しました（キーまたはデータが不正）");

  TempDir dir;
  quillmar::testing::write_file(dir / "empty.json", legacy_file(R"({"base64":""})"));
  // An empty resource is a success, and with no bytes to sniff it gets the generic type.
  auto empty = decrypt_file_any_format((dir / "empty.json").string(), test::golden_master_key());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->plaintext.empty());
  EXPECT_EQ(empty->mime, "application/octet-stream");
}

TEST(LegacyResource, SniffTableOrder) {
  // Taking std::string keeps the NUL bytes of the signatures; the inputs with a NUL need the s
  // suffix, since a plain literal would end at the first one.
  auto sniff = [](std::string s) { return sniff_legacy_mime(as_bytes(s)); };
  using namespace std::string_literals;
  EXPECT_EQ(sniff("\x89PNG\r\n\x1a\nrest"s), "image/png");
  EXPECT_EQ(sniff("\xff\xd8\xff\xe0"s), "image/jpeg");
  EXPECT_EQ(sniff("GIF87a.."), "image/gif");
  EXPECT_EQ(sniff("RIFF\x01\x02\x03\x04WEBPVP8 "s), "image/webp");
  // RIFF alone decides nothing: the form name at offset 8 must be WEBP.
  EXPECT_EQ(sniff("RIFF\x01\x02\x03\x04WAVE"s), "application/octet-stream");
  EXPECT_EQ(sniff("II\x2a\x00"s), "application/octet-stream");
  // The literal is split because "f" is a hex digit and would otherwise be read as part of the
  // \x1c escape.
  EXPECT_EQ(sniff("\x00\x00\x00\x1c"
                  "ftypavif"s),
            "image/avif");
  // The same brand stands at offset 4, but the first four bytes are also the ICO signature, and
  // that earlier row wins.
  EXPECT_EQ(sniff("\x00\x00\x01\x00"
                  "ftypavif"s),
            "application/octet-stream");  // row 10 first
  EXPECT_EQ(sniff(""), "application/octet-stream");
}

TEST(ShardFallback, FlatLayoutOnlyUnderDotData) {
  TempDir dir;
  fs::create_directories(dir / "._data" / "ab");
  fs::create_directories(dir / "._DATA" / "ab");
  quillmar::testing::write_file(dir / "._data" / "r.bin", "x");
  quillmar::testing::write_file(dir / "._DATA" / "r.bin", "x");
  const std::string missing = (dir / "._data" / "ab" / "r.bin").string();
  // With no file in the shard folder, the fallback drops "ab" and finds the flat file beside it.
  EXPECT_EQ(resolve_resource_shard_fallback(missing), (dir / "._data" / "r.bin").string());
  quillmar::testing::write_file(dir / "._data" / "ab" / "r.bin", "y");
  // Once the sharded file exists it wins, although the flat one is still there.
  EXPECT_EQ(resolve_resource_shard_fallback(missing), missing);
  const std::string other_case = (dir / "._DATA" / "ab" / "r.bin").string();
  // A flat file exists here too, yet the path comes back unchanged because the folder name must
  // match "._data" in exact case.
  EXPECT_EQ(resolve_resource_shard_fallback(other_case), other_case);
  const std::string neither = (dir / "._data" / "ab" / "none.bin").string();
  // When neither file exists the caller gets its own path back, not an error or an empty string.
  EXPECT_EQ(resolve_resource_shard_fallback(neither), neither);
}

TEST(NotebookIdentity, KeyRules) {
  auto key = [](const char* text) { return notebook_identity_key(Json::parse(text)); };
  // The key is "enc:" and the SHA-256 of the salt text, and it takes precedence over persistentId.
  EXPECT_EQ(*key(R"({"encryption":{"salt":"abc"},"persistentId":"p1"})"),
            "enc:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(*key(R"({"encryption":{"salt":"ABC"}})"), *key(R"({"encryption":{"salt":"abc"}})"));
  // A null encryption member counts as absent, so persistentId is used.
  EXPECT_EQ(*key(R"({"encryption":null,"persistentId":"p1"})"), "pid:p1");
  EXPECT_EQ(*key(R"({"persistentId":"p1"})"), "pid:p1");
  // An encryption member that is present but unusable gives no key at all; it must not fall back
  // to persistentId.
  EXPECT_FALSE(key(R"({"encryption":{"salt":""},"persistentId":"p1"})"));
  EXPECT_FALSE(key(R"({"encryption":"x","persistentId":"p1"})"));
  EXPECT_FALSE(key(R"({"persistentId":""})"));
  EXPECT_FALSE(key(R"(["persistentId"])"));
}

TEST(NotebookIdentity, PathUnderRoot) {
  // Letter case counts and only "/" separates (path_under_root_test.cpp has the table).
  EXPECT_FALSE(path_under_root("C:/Notes/NB", "c:/notes/nb/Res/Img"));
  EXPECT_FALSE(path_under_root("C:\\Notes\\NB", "c:\\notes\\nb\\Res\\Img"));
  // An empty result means the path is the root itself, which differs from no result.
  EXPECT_EQ(*path_under_root("C:/Notes/NB", "C:/Notes/NB/"), "");
  EXPECT_EQ(*path_under_root("/home/u/nb", "/home/u/nb/a"), "a");
  EXPECT_FALSE(path_under_root("C:/Notes/NB", "C:/Notes/NBX/a"));
  EXPECT_FALSE(path_under_root("C:/Notes/NB", "C:/Notes/NB/../x"));
  // The two names are É and é in UTF-8: letter case counts outside ASCII as well.
  EXPECT_FALSE(path_under_root("C:/Notes/\xc3\x89", "C:/Notes/\xc3\xa9/a"));
  EXPECT_FALSE(path_under_root("", "a"));
  EXPECT_FALSE(path_under_root("/", "/a"));  // the root normalizes to empty
}

TEST(NotebookIdentity, SafeRelativeComponents) {
  for (const char* bad : {"a//b", "./a", "a/..", "a:b", "C:x", "/a", "a/b.", "a/b "}) {
    EXPECT_FALSE(safe_relative_components(bad)) << bad;
  }
  // The explicit length 5 keeps the embedded NUL in the string, so the NUL itself is what gets
  // refused.
  EXPECT_FALSE(safe_relative_components(std::string("a/b\0c", 5)));
  // One trailing separator is accepted, while the empty component inside "a//b" is not.
  EXPECT_EQ(*safe_relative_components("a/b/"), (std::vector<std::string>{"a", "b"}));
  // Backslash separates components here, unlike in path_under_root.
  EXPECT_EQ(*safe_relative_components("a\\b\\"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(safe_relative_components("")->empty());
}

TEST(NotebookIdentity, CheckNotebookPathCreatesBelowAMarkedRoot) {
  TempDir dir;
  const std::string root = (dir / "nb").string();
  fs::create_directories(dir / "nb" / "existing");
  // The folder already exists, but without a marker in the root even that is refused.
  NotebookPathCheck unmarked = check_notebook_path(root, root + "/existing");
  EXPECT_EQ(unmarked.outcome, NotebookPathOutcome::kNotNotebookRoot);
  EXPECT_EQ(unmarked.error_text(), "notebook_root_not_writable");

  // An empty file of this name is enough to mark the root.
  quillmar::testing::write_file(dir / "nb" / "._migration_temp", "");
  EXPECT_TRUE(*notebook_marker_exists(root));
  NotebookPathCheck made = check_notebook_path(root, root + "/a/b");
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_EQ(made.path, root + "/a/b");
  EXPECT_TRUE(fs::is_directory(dir / "nb" / "a" / "b"));
  // A second call finds the folders in place and gives the same answer.
  EXPECT_EQ(check_notebook_path(root, root + "/a/b").path, made.path);
  EXPECT_EQ(check_notebook_path(root, root).path, root);

  EXPECT_EQ(check_notebook_path(root, root + "/../x").error_text(), "not_under_notebook_root");
  EXPECT_EQ(check_notebook_path(root, (dir / "other").string()).error_text(), "not_under_notebook_root");
  EXPECT_EQ(check_notebook_path(root, root + "/bad\xff").error_text(), "not_under_notebook_root");
  // This is where root + "/../x" would have landed, so the refusal must come before any folder is
  // made.
  EXPECT_FALSE(fs::exists(dir / "x"));

  quillmar::testing::write_file(dir / "nb" / "file", "");
  // A regular file stands where a folder is needed: the path is under the root, so the failure
  // comes from creating the folder.
  NotebookPathCheck blocked = check_notebook_path(root, root + "/file/c");
  EXPECT_EQ(blocked.outcome, NotebookPathOutcome::kDirCreateFailed);
  EXPECT_EQ(blocked.error_text().rfind("dir_create_failed: ", 0), 0u);
}

}  // namespace
}  // namespace quillmar::crypto
