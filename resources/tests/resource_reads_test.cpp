// The resource reading commands over chunk files of each version and shape, legacy files
// at the bounds of the sniff, and damaged files, through the real dispatcher.
#include "quillmar/resources/resource_reads.h"

#include <gtest/gtest.h>

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/records/base64.h"
#include "read_fixture.h"

namespace quillmar::resources {
namespace {

using namespace testing;  // NOLINT: the fixture's names
using quillmar::testing::read_file;
using quillmar::testing::write_file;

const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEof = "unexpected end of file";
const std::string kParentRefused = "出力先パスに親ディレクトリへの移動（..）が含まれています";

// Builds a legacy file from the inside out: the content goes as base64 into a small JSON object,
// which is sealed under kKey and written as blob JSON. For "x" the sealed text is
// {"base64":"eA=="}, so a reader has to undo both layers to get the content back.
std::string legacy_blob(const std::string& inner_plain) {
  const std::string inner = "{\"base64\":\"" + encode_base64(inner_plain) + "\"}";
  std::string out;
  crypto::write_encrypted_blob_json(out, *crypto::encrypt_blob(crypto::as_bytes(inner), kKey));
  return out;
}

// Writes fixtures under one root and hands back the full path, ready to be used as resourcePath.
// Folders named in the file name are made on the way.
struct Files {
  explicit Files(const fs::path& root) : root(root) {}
  std::string put(const std::string& name, const crypto::Bytes& bytes) { return put(name, text_of(bytes)); }
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((root / name).parent_path());
    write_file(root / name, bytes);
    return (root / name).string();
  }
  fs::path root;
};

// The refusal of a chunk file that is not as long as its header fixes.
std::string length_error(const crypto::Bytes& file, std::size_t fixed) {
  // The first number is the length on disk and the second the one the header calls for. For
  // trailing.bin they are 176 and 171: 28 header bytes, 71 of sealed metadata, two records of 36,
  // and 5 bytes too many.
  return "err:malformed chunk header: file length " + std::to_string(file.size()) + " is not the " +
         std::to_string(fixed) + " bytes its header fixes";
}

std::string decrypted_reply(const crypto::Bytes& plain, const std::string& mime) {
  return R"({"bytes_base64":")" + encode_base64(plain) + R"(","mime_type":")" + mime + "\"}";
}

// One fixture per case, its expected answers from each command: the header's reply, the
// in-memory decryption's reply and the export's reply with the exported bytes.
TEST(ResourceReads, ChunkFilesOfEveryShape) {
  ReadApp a;
  Files f(a.dir / "res");
  // With chunks of 8 bytes, 20 bytes make records of 8, 8 and 4, while 16 bytes fill two records
  // exactly, so both a short and a full last record are covered.
  const crypto::Bytes p20 = pattern(20), p16 = pattern(16);
  auto trailing = chunk_file(2, p16, 8);
  trailing.insert(trailing.end(), 5, 0xEE);
  auto short_trailing = chunk_file(2, p20, 8);
  short_trailing.insert(short_trailing.end(), 5, 0xEE);
  auto truncated = chunk_file(3, p20, 8);
  truncated.pop_back();
  auto tampered = chunk_file(4, p20, 8);
  // The last record is 12 + 4 + 16 = 32 bytes, so ten bytes before it lie in the 16-byte tag that
  // ends the second record. Records are counted from 0, hence the 1 in the expected message.
  tampered[tampered.size() - 32 - 10] ^= 0x01;  // inside the second record (the last one is 32 bytes)
  auto v5 = chunk_file(2, p20, 8);
  // Byte 2 of the header is the version number; the rest stays a well-formed version 2 file.
  v5[2] = 5;
  std::string empty_v4 = f.put("empty.bin", "");
  ASSERT_TRUE(crypto::write_chunk_file_from_bytes({}, empty_v4, kKey, "application/octet-stream", "").ok());
  std::string one_chunk = f.put("one.png", "");
  ASSERT_TRUE(crypto::write_chunk_file_from_bytes(p20, one_chunk, kKey, "image/png", "one.png").ok());

  struct Case {
    std::string path;
    std::string header;
    std::string in_memory;
    std::string exported;  // "ok" when the export equals `plain`
    crypto::Bytes plain;
  };
  // The kind stays v2v3 for version 4 files as well, so one reply serves all three versions.
  const std::string v2v3_20 = R"({"kind":"v2v3","name":"a.png","mime":"image/png","size":20})";
  // The header command answers from the header and metadata alone, so files with extra, missing or
  // altered record bytes still get a full description from it. A wrong key shows up there already,
  // as the metadata is sealed too, but only as kind invalid. The legacy file is exported and yet
  // refused by the in-memory command, which takes chunk files only.
  const Case cases[] = {
      {f.put("v2.bin", chunk_file(2, p20, 8)), v2v3_20, decrypted_reply(p20, "image/png"), "ok", p20},
      {f.put("v3.bin", chunk_file(3, p20, 8)), v2v3_20, decrypted_reply(p20, "image/png"), "ok", p20},
      {f.put("v4.bin", chunk_file(4, p20, 8)), v2v3_20, decrypted_reply(p20, "image/png"), "ok", p20},
      // An empty attachment is one empty record: it exports to an empty file.
      {empty_v4,
       R"({"kind":"v2v3","name":"","mime":"application/octet-stream","size":0})",
       decrypted_reply({}, "application/octet-stream"),
       "ok",
       {}},
      {one_chunk, R"({"kind":"v2v3","name":"one.png","mime":"image/png","size":20})", decrypted_reply(p20, "image/png"),
       "ok", p20},
      {f.put("multiple.bin", chunk_file(2, p16, 8)), R"({"kind":"v2v3","name":"a.png","mime":"image/png","size":16})",
       decrypted_reply(p16, "image/png"), "ok", p16},
      // The header fixes the length: bytes after the last record, full or short, and a cut
      // last record are refused by both readers alike.
      {f.put("trailing.bin", trailing),
       R"({"kind":"v2v3","name":"a.png","mime":"image/png","size":16})",
       length_error(trailing, trailing.size() - 5),
       length_error(trailing, trailing.size() - 5),
       {}},
      {f.put("short_trailing.bin", short_trailing),
       v2v3_20,
       length_error(short_trailing, short_trailing.size() - 5),
       length_error(short_trailing, short_trailing.size() - 5),
       {}},
      {f.put("truncated.bin", truncated),
       v2v3_20,
       length_error(truncated, truncated.size() + 1),
       length_error(truncated, truncated.size() + 1),
       {}},
      {f.put("tampered.bin", tampered),
       v2v3_20,
       "err:チャンク1の復号に失敗しました",
       "err:チャンク1の復号に失敗しました",
       {}},
      {f.put("v5.bin", v5), R"({"kind":"invalid"})", "err:未対応バージョン: 5", "err:未対応バージョン: 5", {}},
      {f.put("otherkey.bin", chunk_file(4, p20, 8, kOtherKey)),
       R"({"kind":"invalid"})",
       "err:暗号化メタの復号に失敗しました",
       "err:暗号化メタの復号に失敗しました",
       {}},
      {f.put("legacy.png", legacy_blob("\x89PNG\r\n\x1a\nxyz")), R"({"kind":"legacy"})",
       "err:v2マジックバイトが不正です", "ok",
       crypto::Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 'x', 'y', 'z'})},
      {f.put("two.bin", "KQ"),
       R"({"kind":"invalid"})",
       "err:ヘッダーが短すぎます",
       "err:ヘッダー読み込みエラー: " + kEof,
       {}},
      {f.put("empty_file.bin", ""),
       R"({"kind":"invalid"})",
       "err:ヘッダーが短すぎます",
       "err:ヘッダー読み込みエラー: " + kEof,
       {}},
      {f.put("text.txt", "plain words"),
       R"({"kind":"invalid"})",
       "err:v2マジックバイトが不正です",
       "err:判定できない形式です（KQ チャンク形式でもレガシーJSONでもありません）",
       {}},
      {(a.dir / "missing.bin").string(),
       R"({"kind":"invalid"})",
       "err:ファイル読み込みエラー: " + kEnoent,
       "err:ファイルオープンエラー: " + kEnoent,
       {}},
  };
  const std::string out = (a.dir / "out.bin").string();
  for (const Case& c : cases) {
    const Json args{{"resourcePath", c.path}, {"notebookId", "nb"}};
    EXPECT_EQ(a.call("read_resource_v2_header", args), c.header) << c.path;
    EXPECT_EQ(a.call("decrypt_resource_v2", args), c.in_memory) << c.path;
    // Written anew for each case, so that a result left by the case before cannot pass for this
    // one's.
    write_file(out, "earlier contents");
    Json to_file = args;
    to_file["outputPath"] = out;
    const std::string reply = a.call("decrypt_resource_to_file", to_file);
    if (c.exported == "ok") {
      EXPECT_EQ(reply, "null") << c.path;
      // The export replaces the old contents as a whole: for the empty attachment nothing of them
      // may remain.
      EXPECT_EQ(read_file(out), text_of(c.plain)) << c.path;
    } else {
      EXPECT_EQ(reply, c.exported) << c.path;
      // The export writes a temporary file of its own: a failure leaves the output alone.
      EXPECT_EQ(read_file(out), "earlier contents") << c.path;
    }
  }
}

TEST(ResourceReads, KeysAndOutputPaths) {
  ReadApp a;
  Files f(a.dir / "res");
  const std::string v2 = f.put("v2.bin", chunk_file(2, pattern(20), 8));
  const std::string legacy = f.put("legacy.png", legacy_blob("x"));
  const std::string out = (a.dir / "out.bin").string();
  struct Case {
    Json id;  // null: left out
    std::string header, in_memory, exported;
  };
  const std::string unresolved = "err:notebook_key_unresolved";
  // The same key problem can be worded differently from command to command: for the 31-byte key
  // the header command answers in Japanese and the two decrypting ones in English, which is why a
  // row has three replies.
  const Case cases[] = {
      {nullptr, unresolved, unresolved, unresolved},
      {"nobody", unresolved, unresolved, unresolved},
      {"nb-bad", "err:invalid_master_key_format", "err:invalid_master_key_format", "err:invalid_master_key_format"},
      {"nb-short", "err:master key は 32 バイトである必要があります", "err:master_key must be 32 bytes, got 31",
       "err:master_key must be 32 bytes, got 31"},
      {"nb-uncached", R"({"kind":"v2v3","name":"a.png","mime":"image/png","size":20})",
       decrypted_reply(pattern(20), "image/png"), "null"},
  };
  for (const Case& c : cases) {
    Json args{{"resourcePath", v2}};
    if (!c.id.is_null()) args["notebookId"] = c.id;
    EXPECT_EQ(a.call("read_resource_v2_header", args), c.header) << c.id;
    EXPECT_EQ(a.call("decrypt_resource_v2", args), c.in_memory) << c.id;
    args["outputPath"] = out;
    EXPECT_EQ(a.call("decrypt_resource_to_file", args), c.exported) << c.id;
  }
  // Without a key even a legacy shape is not looked at.
  EXPECT_EQ(a.call("read_resource_v2_header", {{"resourcePath", legacy}, {"notebookId", nullptr}}), unresolved);
  // The two entries are those of "nb" and "nb-short", which the fixture cached at the start.
  EXPECT_EQ(a.cache().state.lock_ignoring_poison()->entries.size(), 2u);  // the uncached key was not stored

  // The output path is tested before the key: a ".." piece between either separator.
  fs::create_directories(a.dir / "x" / "..." / "y");
  const std::string base = a.dir.str();
  for (const std::string& bad : std::vector<std::string>{base + "/x/../out", "../out", base + "/x/..",
                                                         base + "/x\\..\\out", "..\\out", base + "/x\\..", ".."}) {
    // No notebookId is sent, so a key lookup made first would answer notebook_key_unresolved
    // instead.
    EXPECT_EQ(a.call("decrypt_resource_to_file", {{"resourcePath", v2}, {"outputPath", bad}}), "err:" + kParentRefused)
        << bad;
  }
  // The one entry is the "..." folder made above, so the refused paths have created nothing in x.
  // This has to be counted before the accepted paths below put files there.
  EXPECT_EQ(std::distance(fs::directory_iterator(a.dir / "x"), {}), 1);
  // Two dots are refused only as a whole piece of the path: "..name", "..." and "a..b" are
  // ordinary names.
  for (const std::string& fine : {base + "/x/..name", base + "/x/.../y/out", base + "/x/a..b"}) {
    EXPECT_EQ(a.call("decrypt_resource_to_file", {{"resourcePath", v2}, {"notebookId", "nb"}, {"outputPath", fine}}),
              "null")
        << fine;
    EXPECT_EQ(read_file(fine), text_of(pattern(20)));
  }
  // The export does not make missing folders: with no folder "none", creating the output fails.
  EXPECT_EQ(a.call("decrypt_resource_to_file",
                   {{"resourcePath", v2}, {"notebookId", "nb"}, {"outputPath", base + "/none/out"}}),
            "err:出力ファイル作成エラー: " + kEnoent);
}

// The file lies directly in ._data while the request names a res_0001 folder that was never made.
// The header command looks at the given path only; the decrypting commands go on to find the same
// name one folder up.
TEST(ResourceReads, FlatFallbackOnlyForTheDecryptingCommands) {
  ReadApp a;
  Files f(a.dir / "note" / "._data");
  f.put("moved.bin", chunk_file(3, pattern(9), 4));
  const std::string wanted = (a.dir / "note" / "._data" / "res_0001" / "moved.bin").string();
  const Json args{{"resourcePath", wanted}, {"notebookId", "nb"}};
  EXPECT_EQ(a.call("read_resource_v2_header", args), R"({"kind":"invalid"})");
  EXPECT_EQ(a.call("decrypt_resource_v2", args), decrypted_reply(pattern(9), "image/png"));
  Json to_file = args;
  to_file["outputPath"] = (a.dir / "out").string();
  EXPECT_EQ(a.call("decrypt_resource_to_file", to_file), "null");
  EXPECT_EQ(read_file(a.dir / "out"), text_of(pattern(9)));
}

TEST(ResourceReads, LegacySniffShapes) {
  ReadApp a;
  Files f(a.dir / "res");
  const std::string nonce24 = "00112233445566778899aAbB";
  // The sniff judges the shape without decrypting. The nonce must be exactly 24 hex digits in
  // either case, so 23 and 25 are refused; the ciphertext must be a string of hex digits, but its
  // length may be odd, as "abc" shows.
  const std::string cases[][2] = {
      {R"({"nonce":")" + nonce24 + R"(","ciphertext":"abc"})", "legacy"},
      {R"({"nonce":")" + nonce24 + R"(","ciphertext":"ABCDEF0123"})", "legacy"},
      {R"({"nonce":")" + nonce24.substr(1) + R"(","ciphertext":"ab"})", "invalid"},
      {R"({"nonce":")" + nonce24 + R"(0","ciphertext":"ab"})", "invalid"},
      {R"({"nonce":"g0112233445566778899aabb","ciphertext":"ab"})", "invalid"},
      {R"({"nonce":")" + nonce24 + R"(","ciphertext":""})", "invalid"},
      {R"({"nonce":")" + nonce24 + R"(","ciphertext":"ax"})", "invalid"},
      {R"({"nonce":")" + nonce24 + R"(","ciphertext":12})", "invalid"},
      {R"({"nonce":")" + nonce24 + R"("})", "invalid"},
      {R"([")" + nonce24 + R"("])", "invalid"},
      {"42", "invalid"},
      {"{", "invalid"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = f.put("l" + std::to_string(i++), c[0]);
    EXPECT_EQ(a.call("read_resource_v2_header", {{"resourcePath", path}, {"notebookId", "nb"}}),
              R"({"kind":")" + c[1] + "\"}")
        << c[0];
  }
}

TEST(ResourceReads, SizeBoundsOfTheSniffAndTheExport) {
  ReadApp a;
  Files f(a.dir / "res");
  const std::string shape = R"({"nonce":"00112233445566778899aabb","ciphertext":"ab"})";
  // Padded with blanks, which JSON allows after the value.
  const std::string at_limit = f.put("at", shape + std::string(kLegacySniffLimit - shape.size(), ' '));
  // Both files hold the same JSON and differ by one blank, so only the size can decide:
  // kLegacySniffLimit itself is still accepted.
  const std::string over = f.put("over", shape + std::string(kLegacySniffLimit + 1 - shape.size(), ' '));
  EXPECT_EQ(a.call("read_resource_v2_header", {{"resourcePath", at_limit}, {"notebookId", "nb"}}),
            R"({"kind":"legacy"})");
  EXPECT_EQ(a.call("read_resource_v2_header", {{"resourcePath", over}, {"notebookId", "nb"}}), R"({"kind":"invalid"})");
  fs::remove(at_limit);
  fs::remove(over);

  // Sparse files of zeros: the one at the limit reaches the whole-file decryptor.
  const std::string export_at = f.put("export_at", "");
  const std::string export_over = f.put("export_over", "");
  // Growing the empty file fills it with zeros, which are neither the KQ magic nor JSON.
  fs::resize_file(export_at, kLegacyExportLimit);
  fs::resize_file(export_over, kLegacyExportLimit + 1);
  const std::string out = (a.dir / "out").string();
  EXPECT_EQ(
      a.call("decrypt_resource_to_file", {{"resourcePath", export_at}, {"notebookId", "nb"}, {"outputPath", out}}),
      "err:判定できない形式です（KQ チャンク形式でもレガシーJSONでもありません）");
  // One byte more and the reply speaks of a large legacy file, although the contents are the same
  // zeros, so it depends on the size and not on whether the file really is legacy.
  EXPECT_EQ(
      a.call("decrypt_resource_to_file", {{"resourcePath", export_over}, {"notebookId", "nb"}, {"outputPath", out}}),
      "err:レガシー形式の大容量ファイルはエクスポートに対応していません。仮想ドライブをご利用ください。");
  EXPECT_FALSE(fs::exists(out));
}

TEST(ResourceReads, HeaderRefusalsOfTheParserStayInvalid) {
  ReadApp a;
  Files f(a.dir / "res");
  auto zero_size = chunk_file(2, pattern(20), 8);
  // Bytes 4 to 7 are the chunk size and bytes 8 to 11 the chunk count, each with its high byte
  // first, so clearing all four makes the field zero.
  zero_size[4] = zero_size[5] = zero_size[6] = zero_size[7] = 0;  // chunk size 0
  auto no_count = chunk_file(2, pattern(20), 8);
  no_count[8] = no_count[9] = no_count[10] = no_count[11] = 0;  // chunk count 0
  const std::string out = (a.dir / "out").string();
  for (const auto& bytes : {zero_size, no_count}) {
    const std::string path = f.put("h.bin", bytes);
    // The header command turns the parser's refusal into kind invalid, while the export passes the
    // message on.
    EXPECT_EQ(a.call("read_resource_v2_header", {{"resourcePath", path}, {"notebookId", "nb"}}),
              R"({"kind":"invalid"})");
    const std::string reply =
        a.call("decrypt_resource_to_file", {{"resourcePath", path}, {"notebookId", "nb"}, {"outputPath", out}});
    // The search may match at position 0 only, which makes this a test for the prefix; the rest of
    // the message may differ between the two files.
    EXPECT_EQ(reply.rfind("err:malformed chunk header: ", 0), 0u) << reply;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace quillmar::resources
