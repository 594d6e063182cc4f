// The chunk file format: golden files, header checks, damage, ranges and the writers.
#include "quillmar/crypto/chunk_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "golden_key.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::crypto {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

Bytes master() { return test::golden_master_key(); }
// Salt bytes 0xA0 to 0xAF, the salt the v4 golden files carry. Passing it to a writer makes the
// output repeatable, so whole files can be compared byte for byte; without it a file gets a salt
// of its own.
FileSalt golden_salt() {
  FileSalt s{};
  for (int i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(0xA0 + i);
  return s;
}
// Byte i is (31 * i + 7) mod 256, so the run starts 7, 38, 69, and a range shifted by one byte
// fails its comparison. The run repeats every 256 bytes, which divides the writer's chunk size:
// full chunks hold equal plaintext, so a test that swaps two of them relies on authentication, not
// content.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
  return b;
}
Bytes golden(const std::string& name) {
  std::string s = quillmar::testing::read_file(fs::path(QUILLMAR_CRYPTO_GOLDEN_DIR) / name);
  return Bytes(s.begin(), s.end());
}
void put_file(const fs::path& p, const Bytes& b) { quillmar::testing::write_file(p, std::string(b.begin(), b.end())); }
Bytes get_file(const fs::path& p) {
  std::string s = quillmar::testing::read_file(p);
  return Bytes(s.begin(), s.end());
}
// Stores v big-endian over four existing bytes: 67108865 is 0x04000001 and becomes 04 00 00 01.
// There is no bounds check, so b must already reach at + 4. Tests aim it at header fields: chunk
// size at 4, chunk count at 8, meta length at 36.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// High word first, so all eight bytes are big-endian: 2^40 becomes 00 00 01 00 00 00 00 00. The
// plain size at offset 12 is edited this way.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  put_u32(b, at, static_cast<std::uint32_t>(v >> 32));
  put_u32(b, at + 4, static_cast<std::uint32_t>(v));
}
// Sorted because directory_iterator gives entries in no fixed order. Comparing the whole listing
// catches a temporary file left beside the destination, whatever its name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Sixteen bytes, a length other tests spell out: v4_small.kq is 160 bytes long, made of 40 for the
// header, 76 of meta, 28 of nonce and tag, and these 16.
const Bytes kSmall = [] {
  const std::string s = "hello, quillmar\n";
  return Bytes(s.begin(), s.end());
}();
// The meta texts of v4_escapes.kq (made before the meta JSON was written through the record
// traits): every character JSON escapes, and characters beyond ASCII.
const char* const kEscapesMime = "text/x-\"q\"\\";
const char* const kEscapesName = "a\"b\\c/d\n\t\b\f\r\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8.txt";

// A change that moves a field or alters the JSON escaping shows here, even if the new files would
// still read back.
TEST(ChunkGolden, WriterReproducesTheGoldenBytes) {
  struct Case {
    const char* file;
    Bytes plain;
    const char* mime;
    const char* name;
  };
  const Case cases[] = {
      {"v4_small.kq", kSmall, "text/plain", "hello.txt"},
      {"v4_empty.kq", {}, "application/octet-stream", ""},
      {"v4_multi.kq", pattern((1 << 20) + 5000), "image/png", "ノート.png"},
      {"v4_escapes.kq", kSmall, kEscapesMime, kEscapesName},
  };
  for (const Case& c : cases) {
    auto image = build_chunk_file_image(c.plain, master(), c.mime, c.name, golden_salt());
    ASSERT_TRUE(image.ok()) << c.file;
    EXPECT_TRUE(*image == golden(c.file)) << c.file << ": layout changed";
  }
}

// Takes each golden file through a buffer parse, a whole read by path, the any-format entry point
// and a chunk-by-chunk read. The writer test covers version 4 alone, so for versions 2 and 3 these
// stored files pin the layout.
TEST(ChunkGolden, EveryVersionReadsBack) {
  TempDir dir;
  struct Case {
    const char* file;
    Bytes plain;
    const char* mime;
    std::uint8_t version;
    const char* name;
  };
  const Case cases[] = {
      {"v4_small.kq", kSmall, "text/plain", 4, "hello.txt"},
      {"v4_empty.kq", {}, "application/octet-stream", 4, ""},
      {"v4_multi.kq", pattern((1 << 20) + 5000), "image/png", 4, "ノート.png"},
      {"v4_escapes.kq", kSmall, kEscapesMime, 4, kEscapesName},
      {"v3_small.kq", pattern(20), "text/markdown", 3, "v3.md"},
      {"v2_small.kq", pattern(20), "text/markdown", 2, "v2.md"},
  };
  for (const Case& c : cases) {
    const Bytes file = golden(c.file);
    auto header = parse_chunk_file_header(file, master());
    ASSERT_TRUE(header.ok()) << c.file << header.status().message();
    EXPECT_EQ(header->version, c.version);
    EXPECT_EQ(header->original_name, c.name);
    EXPECT_EQ(header->plain_size, c.plain.size());
    // The records fill the file to its last byte. For v4_small.kq, data offset 116, 16 bytes of
    // plaintext and 28 of overhead make 160.
    EXPECT_EQ(file.size(), header->data_offset + c.plain.size() + kRecordOverhead * header->chunk_count);
    EXPECT_TRUE(probe_chunk_file_magic(std::string(QUILLMAR_CRYPTO_GOLDEN_DIR) + "/" + c.file));
    EXPECT_TRUE(has_chunk_file_magic(file));

    const std::string path = (dir / c.file).string();
    put_file(path, file);
    auto whole = decrypt_chunk_file_at(path, master());
    ASSERT_TRUE(whole.ok()) << c.file << whole.status().message();
    EXPECT_TRUE(whole->plaintext == c.plain) << c.file;
    EXPECT_EQ(whole->mime, c.mime);
    auto any = decrypt_file_any_format(path, master());
    ASSERT_TRUE(any.ok()) << c.file;
    EXPECT_TRUE(any->plaintext == c.plain);
    EXPECT_EQ(any->mime, c.mime);  // from the meta block, not sniffed
    MemoryReader reader(file);
    auto streamed = read_chunk_file_header(reader, master());
    ASSERT_TRUE(streamed.ok());
    Bytes joined;
    for (std::uint32_t i = 0; i < streamed->chunk_count; ++i) {
      auto chunk = read_decrypt_chunk(reader, *streamed, master(), i);
      ASSERT_TRUE(chunk.ok()) << c.file << " " << chunk.status().message();
      joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    EXPECT_TRUE(joined == c.plain) << c.file;
  }
}

// One record buffer and one chunk buffer serve every call, so stale content is the risk: a short
// chunk must shrink the buffer a full one filled, and a failed call must empty it, or earlier
// plaintext could be taken for the answer.
TEST(ChunkLayout, KeptBuffersReadEachChunkAndAFailureLeavesNothing) {
  const Bytes plain = pattern((std::size_t{5} << 19) + 3);  // two full chunks and a short one
  Bytes image = *build_chunk_file_image(plain, master(), "a", "b", golden_salt());
  const ChunkFileHeader header = *parse_chunk_file_header(image, master());
  ASSERT_EQ(header.chunk_count, 3u);
  MemoryReader reader(image);
  Bytes record;
  Bytes chunk;
  // The short last chunk after a full one, and a full one after the short one.
  for (std::uint32_t i : {0u, 2u, 1u, 2u, 0u}) {
    ASSERT_TRUE(read_decrypt_chunk_into(reader, header, master(), i, record, chunk).ok()) << i;
    const std::size_t from = std::size_t{i} * header.chunk_size;
    const std::size_t n = std::min<std::size_t>(header.chunk_size, plain.size() - from);
    ASSERT_EQ(chunk.size(), n) << i;
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), plain.begin() + static_cast<std::ptrdiff_t>(from))) << i;
  }
  image[header.record_offset(1) + 100] ^= 0x01;
  MemoryReader damaged(image);
  Status st = read_decrypt_chunk_into(damaged, header, master(), 1, record, chunk);
  EXPECT_EQ(st.message(), "チャンク1の復号に失敗しました");
  EXPECT_TRUE(chunk.empty());
  // Ten bytes into record 2 is inside its 12-byte nonce, so this is a read error, not a failed
  // decryption. Chunk 0 is read first to fill the buffer that the failing call then has to clear.
  image.resize(header.record_offset(2) + 10);
  MemoryReader cut(image);
  ASSERT_TRUE(read_decrypt_chunk_into(cut, header, master(), 0, record, chunk).ok());
  st = read_decrypt_chunk_into(cut, header, master(), 2, record, chunk);
  EXPECT_TRUE(st.message().starts_with("チャンク2読み込みエラー: ")) << st.message();
  EXPECT_TRUE(chunk.empty());
}

TEST(ChunkLayout, RecordCountsAtTheChunkBoundary) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    auto image = *build_chunk_file_image(pattern(n), master(), "a", "b", golden_salt());
    auto header = *parse_chunk_file_header(image, master());
    // Empty input still gets one record, with no plaintext in it. Exactly 1048576 bytes fill one
    // record without an empty second; one byte more opens another.
    EXPECT_EQ(header.chunk_count, n <= (1u << 20) ? 1u : 2u);
    EXPECT_EQ(header.chunk_size, kWriterChunkSize);
    EXPECT_EQ(image[3], 0xFF);
    EXPECT_EQ(image.size(), header.data_offset + n + kRecordOverhead * header.chunk_count);
    EXPECT_EQ(header.record_plain_length(header.chunk_count - 1), n == 0 ? 0u : n > (1u << 20) ? 1u : n);
  }
}

TEST(ChunkLayout, WorkedSizesOfTheFormatNotes) {
  // An empty file is 40 bytes of header, 81 of meta and one record of 28, so 149. The meta is a
  // 12-byte nonce, 53 bytes of JSON and a 16-byte tag. For 1048577 bytes there are two records: 40
  // + 81 + 1048577 + 2 * 28 = 1048754.
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 149}, {1, 150}, {5000, 5149}, {1048577, 1048754}};
  for (auto [plain, file] : sizes) {
    EXPECT_EQ(build_chunk_file_image(pattern(plain), master(), "application/octet-stream", "", golden_salt())->size(),
              file);
  }
}

TEST(ChunkHeader, RefusesInTheFormatOrder) {
  const Bytes base = golden("v4_small.kq");
  // Each edit gets a fresh copy of the golden file, so one thing is wrong per case and the message
  // tells which check caught it.
  auto with = [&](auto edit) {
    Bytes b = base;
    edit(b);
    return parse_chunk_file_header(b, master());
  };
  struct Case {
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  // The cases follow the checks from the front of the header to the meta block. 39 bytes is one
  // short of the header, 67108865 one above the largest chunk size, and 11 one below the nonce's
  // length. Cutting to 60 leaves 20 of the 76 meta bytes. Byte 50 is in the meta nonce and byte 22
  // in the salt, so those two edits get as far as decryption and fail there.
  const Case cases[] = {
      {[](Bytes& b) { b.resize(2); }, "ヘッダーが短すぎます"},
      {[](Bytes& b) { b[1] = 'X'; }, "v2マジックバイトが不正です"},
      {[](Bytes& b) { b[2] = 1; }, "未対応バージョン: 1"},
      {[](Bytes& b) { b[2] = 5; }, "未対応バージョン: 5"},
      {[](Bytes& b) { b.resize(39); }, "ヘッダーが短すぎます"},
      {[](Bytes& b) { put_u32(b, 4, 67108865); }, "チャンクサイズが大きすぎます: 67108865"},
      {[](Bytes& b) { put_u32(b, 4, 0); }, "malformed chunk header: chunk size 0"},
      {[](Bytes& b) { put_u32(b, 8, 0); }, "malformed chunk header: chunk count 0 does not match plain size 16"},
      {[](Bytes& b) { put_u32(b, 8, 2); }, "malformed chunk header: chunk count 2 does not match plain size 16"},
      {[](Bytes& b) { put_u32(b, 36, 11); }, "malformed chunk header: meta length 11 below 12"},
      {[](Bytes& b) { b.resize(60); }, "暗号化メタデータが短すぎます"},
      {[](Bytes& b) { b[50] ^= 1; }, "暗号化メタの復号に失敗しました"},
      {[](Bytes& b) { b[22] ^= 1; }, "暗号化メタの復号に失敗しました"},  // another salt, another key
  };
  for (const Case& c : cases) {
    auto r = with(c.edit);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.status().message(), c.error);
  }
  EXPECT_EQ(parse_chunk_file_header(base, Bytes(16)).status().message(), "master_key must be 32 bytes, got 16");
  // The limit itself is accepted: 16 bytes still need one chunk, so the stored count fits. The
  // meta block opens too, so its authentication does not depend on the chunk size.
  EXPECT_TRUE(with([](Bytes& b) { put_u32(b, 4, 67108864); }).ok());
}

TEST(ChunkHeader, MetaDefaultsAndNonJson) {
  // The 40 header bytes kept below carry golden_salt(), so the parser derives this same key and
  // can open a meta block sealed with it.
  auto key = *derive_file_key(master(), golden_salt());
  auto seal_meta = [&](const std::string& json_text) {
    Bytes file = golden("v4_small.kq");
    // encrypt_blob gives nonce and ciphertext as hex, while the file holds raw bytes, nonce first.
    // Both are decoded and joined, and the length at 36 is set to the joined size. No records
    // follow, as the parser needs only header and meta.
    auto blob = *encrypt_blob(as_bytes(json_text), key);
    Bytes meta = *decode_hex(blob.nonce);
    Bytes sealed = *decode_hex(blob.ciphertext);
    meta.insert(meta.end(), sealed.begin(), sealed.end());
    Bytes out(file.begin(), file.begin() + 40);
    put_u32(out, 36, static_cast<std::uint32_t>(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
    return parse_chunk_file_header(out, master());
  };
  // rfind(prefix, 0) returns 0 exactly when the text starts with the prefix; the JSON parser's own
  // words after it are left open.
  EXPECT_EQ(seal_meta("not json").status().message().rfind("メタJSON解析エラー: ", 0), 0u);
  auto defaults = seal_meta(R"({"mime":1,"extra":true})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->mime, "application/octet-stream");
  EXPECT_EQ(defaults->original_name, "");
  EXPECT_EQ(seal_meta("[1,2]")->mime, "application/octet-stream");
  // Each member counts only when it is a string; the last of a repeated key is the one read.
  const std::tuple<const char*, const char*, const char*> members[] = {
      {R"({"mime":"a","originalName":null})", "a", ""},
      {R"({"originalName":"n","mime":["x"]})", "application/octet-stream", "n"},
      {R"({"mime":"m","mime":"z","originalName":{"a":1}})", "z", ""},
      {R"("text")", "application/octet-stream", ""},
      {"null", "application/octet-stream", ""},
  };
  for (const auto& [text, mime, name] : members) {
    auto header = seal_meta(text);
    ASSERT_TRUE(header.ok()) << text;
    EXPECT_EQ(header->mime, mime) << text;
    EXPECT_EQ(header->original_name, name) << text;
  }
}

TEST(ChunkHeader, PlainSizeBeyondTheFileIsMalformed) {
  TempDir dir;
  Bytes file = golden("v4_small.kq");
  // Consistent count, so only the size against the file length can catch it.
  put_u64(file, 12, std::uint64_t{1} << 40);
  // 2^40 bytes in chunks of 2^20 need 2^20 chunks, the count written here, so the count check
  // passes. All three path readers must then refuse with the same text.
  put_u32(file, 8, 1u << 20);
  const std::string path = (dir / "big.kq").string();
  put_file(path, file);
  const std::string expected = "malformed chunk header: plain size 1099511627776 exceeds file length 160";
  EXPECT_EQ(read_chunk_file_header_at(path, master()).status().message(), expected);
  EXPECT_EQ(decrypt_chunk_file_at(path, master()).status().message(), expected);
  EXPECT_EQ(decrypt_file_any_format(path, master()).status().message(), expected);
  // A meta length past the end is refused before anything is allocated for it.
  Bytes meta_long = golden("v4_small.kq");
  put_u32(meta_long, 36, 0xFFFFFFF0u);
  put_file(path, meta_long);
  EXPECT_EQ(read_chunk_file_header_at(path, master()).status().message(),
            "暗号化メタ読み込みエラー: unexpected end of file");
}

TEST(ChunkDamage, FieldEditsBreakEveryChunkButTheFlagDoesNot) {
  const Bytes base = *build_chunk_file_image(pattern(5 * (1 << 19)), master(), "a", "b", golden_salt());  // 3 chunks
  Bytes plain_edit = base;
  // 2621439 bytes still need three chunks, and only the last would be a byte shorter. Yet all
  // three must fail, because the plain size is authenticated with each record.
  put_u64(plain_edit, 12, 5 * (1 << 19) - 1);  // the count still fits: header parses, AAD differs
  auto header = parse_chunk_file_header(plain_edit, master());
  ASSERT_TRUE(header.ok());
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decrypt_chunk_in_buffer(plain_edit, *header, master(), i).status().message(),
              "チャンク" + std::to_string(i) + "の復号に失敗しました");
  }
  Bytes flag = base;
  // The writer puts 0xFF in this byte. The records still open with 0 there, so the flag is outside
  // what they authenticate.
  flag[3] = 0x00;
  auto h = *parse_chunk_file_header(flag, master());
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(decrypt_chunk_in_buffer(flag, h, master(), i).ok());
}

TEST(ChunkDamage, TruncatedFlippedSwappedFailAndLeaveNoOutput) {
  TempDir dir;
  // A short last chunk: cutting the last record keeps the file longer than its plain
  // size, so the reader gets as far as the missing record.
  const Bytes plain = pattern((2 << 20) + 10);
  const Bytes base = *build_chunk_file_image(plain, master(), "a", "b", golden_salt());
  const auto header = *parse_chunk_file_header(base, master());
  // A full record is 1048576 + 28 = 1048604 bytes, and with one-letter metadata the records start
  // at 99. Cut after the first record, the file has 1048703 bytes, below the plain size of
  // 2097162, and the length check refuses it. Cut after the second it has 2097307, passes that
  // check and fails at the missing chunk 2.
  const std::size_t rec = (1 << 20) + kRecordOverhead;
  const std::size_t r0 = header.data_offset;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  // Offset 5 in record 1 hits the nonce, offset 100 in record 0 the ciphertext, and the file's
  // last byte the tag. The swapped records hold equal plaintext, so it takes authentication tied
  // to the position to tell them apart.
  const Case cases[] = {
      {"cut after the second record, flag unset",
       [&](Bytes& b) {
         b.resize(r0 + 2 * rec);
         b[3] = 0x00;
       },
       "チャンク2読み込みエラー: unexpected end of file"},
      {"cut after the first record", [&](Bytes& b) { b.resize(r0 + rec); },
       "malformed chunk header: plain size 2097162 exceeds file length 1048703"},
      {"cut inside the last record", [&](Bytes& b) { b.pop_back(); },
       "チャンク2読み込みエラー: unexpected end of file"},
      {"flipped byte in chunk 0", [&](Bytes& b) { b[r0 + 100] ^= 0x40; }, "チャンク0の復号に失敗しました"},
      {"flipped byte in chunk 1", [&](Bytes& b) { b[r0 + rec + 5] ^= 0x01; }, "チャンク1の復号に失敗しました"},
      {"flipped tag of chunk 2", [&](Bytes& b) { b[b.size() - 1] ^= 0x80; }, "チャンク2の復号に失敗しました"},
      {"chunks 0 and 1 swapped",
       [&](Bytes& b) { std::swap_ranges(b.begin() + r0, b.begin() + r0 + rec, b.begin() + r0 + rec); },
       "チャンク0の復号に失敗しました"},
  };
  for (const Case& c : cases) {
    Bytes damaged = base;
    c.edit(damaged);
    const fs::path src = dir / "src.kq";
    const fs::path out_dir = dir / "out";
    fs::create_directories(out_dir);
    put_file(src, damaged);
    // Earlier chunks may already be decrypted when a later one fails. The empty folder shows that
    // neither a partial plain.bin nor a temporary file remains; src.kq is kept outside it so that
    // the listing holds output alone.
    const Status st = decrypt_chunk_file_to_path(src.string(), (out_dir / "plain.bin").string(), master());
    EXPECT_EQ(st.message(), c.error) << c.name;
    EXPECT_TRUE(names_in(out_dir).empty()) << c.name;
    EXPECT_EQ(decrypt_chunk_file_at(src.string(), master()).status().message(), c.error) << c.name;
  }
  // Swapped records fail at both indices.
  Bytes swapped = base;
  std::swap_ranges(swapped.begin() + r0, swapped.begin() + r0 + rec, swapped.begin() + r0 + rec);
  EXPECT_EQ(decrypt_chunk_in_buffer(swapped, header, master(), 1).status().message(), "チャンク1の復号に失敗しました");
  // The intact file streams out whole.
  put_file(dir / "ok.kq", base);
  ASSERT_TRUE(
      decrypt_chunk_file_to_path((dir / "ok.kq").string(), (dir / "out" / "plain.bin").string(), master()).ok());
  EXPECT_TRUE(get_file(dir / "out" / "plain.bin") == plain);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"plain.bin"});
}

TEST(ChunkDamage, BufferTooShortForTheNonce) {
  const Bytes base = golden("v4_multi.kq");
  const auto header = *parse_chunk_file_header(base, master());
  // Leaves 11 bytes of record 1, one fewer than its nonce, which is reported as too short and not
  // as a failed decryption.
  Bytes cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(header.record_offset(1) + 11));
  EXPECT_EQ(decrypt_chunk_in_buffer(cut, header, master(), 1).status().message(), "チャンク1: データが短すぎます");
}

TEST(ChunkRange, ClampsAndReadsOnlyOverlappingChunks) {
  TempDir dir;
  const Bytes plain = pattern((1 << 20) + 5000);
  const std::string path = (dir / "m.kq").string();
  put_file(path, golden("v4_multi.kq"));
  // last is inclusive and may lie past the end. The largest 64-bit value also tests the order of
  // the arithmetic: adding one before clamping would wrap to 0.
  auto tail = decrypt_chunk_file_range(path, 5, ~std::uint64_t{0}, master());
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->bytes == Bytes(plain.begin() + 5, plain.end()));
  EXPECT_EQ(tail->plain_size, plain.size());
  EXPECT_EQ(tail->mime, "image/png");
  auto across = *decrypt_chunk_file_range(path, (1 << 20) - 2, (1 << 20) + 1, master());
  EXPECT_TRUE(across.bytes == Bytes(plain.begin() + (1 << 20) - 2, plain.begin() + (1 << 20) + 2));
  // Every chunk whole, opened straight into the answer.
  EXPECT_TRUE(decrypt_chunk_file_range(path, 0, plain.size() - 1, master())->bytes == plain);
  // Clamping applies to last, not to first: a range starting at the plain size has no byte to give
  // and is refused.
  EXPECT_EQ(decrypt_chunk_file_range(path, plain.size(), plain.size(), master()).status().message(),
            "range out of bounds");
  EXPECT_EQ(decrypt_chunk_file_range(path, 10, 9, master()).status().message(), "range invalid");

  // Chunk 1 damaged: a range inside chunk 0 never touches it.
  Bytes damaged = golden("v4_multi.kq");
  damaged[damaged.size() - 3] ^= 1;
  put_file(path, damaged);
  auto inside = decrypt_chunk_file_range(path, 100, 199, master());
  ASSERT_TRUE(inside.ok());
  EXPECT_TRUE(inside->bytes == Bytes(plain.begin() + 100, plain.begin() + 200));
  EXPECT_FALSE(decrypt_chunk_file_range(path, 100, (1 << 20) + 10, master()).ok());
  // The whole range covers a sound chunk 0 and must still answer with chunk 1's error, the same
  // text a range inside chunk 1 gets.
  EXPECT_EQ(decrypt_chunk_file_range(path, 0, plain.size() - 1, master()).status().message(),
            decrypt_chunk_file_range(path, (1 << 20) + 1, (1 << 20) + 2, master()).status().message());

  put_file(path, golden("v4_empty.kq"));
  // An empty file has one record but no byte 0, so even the smallest range is out of bounds.
  EXPECT_EQ(decrypt_chunk_file_range(path, 0, 0, master()).status().message(), "range out of bounds");
}

// Ranges whose ends sit on or beside a chunk's first and last byte, one byte long, at the
// file's end, and past it: each reads exactly the bytes it names, or is refused.
TEST(ChunkRange, EndsOnAndBesideChunkBoundaries) {
  TempDir dir;
  constexpr std::uint64_t C = 1 << 20;  // the golden file's chunk size; two chunks
  const Bytes plain = pattern(C + 5000);
  const std::uint64_t S = plain.size();
  const std::string path = (dir / "m.kq").string();
  put_file(path, golden("v4_multi.kq"));
  struct Case {
    std::uint64_t first, last;
    const char* error;  // nullptr: the bytes first..last are read
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {0, C - 2, nullptr},
      {0, C - 1, nullptr},
      {0, C, nullptr},
      {C - 2, C - 2, nullptr},
      {C - 1, C - 1, nullptr},
      {C, C, nullptr},
      {C + 1, C + 1, nullptr},
      {C - 2, C - 1, nullptr},
      {C - 1, C, nullptr},
      {C - 1, C + 1, nullptr},
      {C - 1, S - 1, nullptr},
      {C, S - 1, nullptr},
      {C + 1, S - 1, nullptr},
      {S - 2, S - 1, nullptr},
      {S - 1, S - 1, nullptr},
      {S - 1, S + 10, nullptr},
      {S, S, "range out of bounds"},
      {S + 1, S + 5, "range out of bounds"},
      {C, C - 1, "range invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "range " << c.first << ".." << c.last);
    auto got = decrypt_chunk_file_range(path, c.first, c.last, master());
    if (c.error != nullptr) {
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    // One past the last byte expected. For S - 1 .. S + 10, last is clamped to S - 1 and end is S,
    // so one byte is compared.
    const std::uint64_t end = std::min(c.last, S - 1) + 1;
    EXPECT_TRUE(got->bytes == Bytes(plain.begin() + static_cast<std::ptrdiff_t>(c.first),
                                    plain.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

// One byte changed in chunk 0's nonce, ciphertext or tag: every range that covers the chunk,
// whole (read straight into the answer) or in part, is refused by its authentication, and
// a range of chunk 1 alone is still read; a file cut inside chunk 1 refuses it by its read.
TEST(ChunkRange, ADamagedChunkRefusesEveryRangeOverIt) {
  TempDir dir;
  constexpr std::uint64_t C = 1 << 20;
  const Bytes plain = pattern(C + 5000);
  const Bytes base = golden("v4_multi.kq");
  const auto header = *parse_chunk_file_header(base, master());
  const std::uint64_t at = header.record_offset(0);
  const std::string path = (dir / "m.kq").string();
  // These are the first and last byte of the nonce, the first, middle and last of the ciphertext,
  // and the first and last of the tag, which spans offsets 1048588 to 1048603 of the record.
  const std::uint64_t places[] = {at,          at + 11,         at + 12, at + 12 + C / 2, at + 12 + C - 1,
                                  at + 12 + C, at + 12 + C + 15};
  const std::pair<std::uint64_t, std::uint64_t> over_chunk0[] = {{0, C - 1}, {0, plain.size() - 1}, {5, C + 1}, {0, 0}};
  for (const std::uint64_t place : places) {
    SCOPED_TRACE(::testing::Message() << "byte " << place - at << " of record 0");
    Bytes damaged = base;
    damaged[place] ^= 0x40;
    put_file(path, damaged);
    for (const auto& [first, last] : over_chunk0) {
      SCOPED_TRACE(::testing::Message() << "range " << first << ".." << last);
      EXPECT_EQ(decrypt_chunk_file_range(path, first, last, master()).status().message(),
                "チャンク0の復号に失敗しました");
    }
    // Records are authenticated one by one, so damage in record 0 must leave chunk 1 readable.
    auto second = decrypt_chunk_file_range(path, C, plain.size() - 1, master());
    ASSERT_TRUE(second.ok()) << second.status().message();
    EXPECT_TRUE(second->bytes == Bytes(plain.begin() + C, plain.end()));
  }
  // The last record is 12 + 5000 + 16 = 5028 bytes; dropping 20 takes the tag and four bytes of
  // ciphertext. The file is still longer than its plain size, so the length check passes and the
  // read of chunk 1 fails.
  put_file(path, Bytes(base.begin(), base.end() - 20));
  auto cut = decrypt_chunk_file_range(path, C, plain.size() - 1, master());
  EXPECT_EQ(cut.status().code(), StatusCode::kIoError);
  EXPECT_EQ(cut.status().message().rfind("チャンク1読み込みエラー: ", 0), 0u) << cut.status().message();
  EXPECT_EQ(decrypt_chunk_file_range(path, 0, plain.size() - 1, master()).status().message(), cut.status().message());
}

// Every range of a file of three chunks of 8, 8 and 4 bytes, up to two bytes past its end.
TEST(ChunkRange, EveryRangeOfSmallChunks) {
  TempDir dir;
  const Bytes plain = pattern(20);
  const std::string path = (dir / "v3.kq").string();
  put_file(path, golden("v3_small.kq"));
  // Both loops run from 0 to 21, giving 484 ranges. Some are wrong twice, such as 21..3, which
  // starts past the end and ends before it starts: the start is checked first, so the answer is
  // out of bounds.
  for (std::uint64_t first = 0; first < plain.size() + 2; ++first) {
    for (std::uint64_t last = 0; last < plain.size() + 2; ++last) {
      SCOPED_TRACE(::testing::Message() << "range " << first << ".." << last);
      auto got = decrypt_chunk_file_range(path, first, last, master());
      if (first >= plain.size()) {
        EXPECT_EQ(got.status().message(), "range out of bounds");
      } else if (last < first) {
        EXPECT_EQ(got.status().message(), "range invalid");
      } else {
        ASSERT_TRUE(got.ok()) << got.status().message();
        const std::uint64_t end = std::min<std::uint64_t>(last + 1, plain.size());
        EXPECT_TRUE(got->bytes == Bytes(plain.begin() + static_cast<std::ptrdiff_t>(first),
                                        plain.begin() + static_cast<std::ptrdiff_t>(end)));
      }
    }
  }
}

TEST(ChunkWriter, StreamingLengthMustMatchExactly) {
  TempDir dir;
  const std::string dest = (dir / "f.kq").string();
  struct Case {
    std::size_t source;
    std::uint64_t declared;
    std::string error;
  };
  // The first number in the message is how much had been read when the mismatch showed, which can
  // be less than the source holds. A 9 MiB source declared as 3145729 bytes is refused at 4194304,
  // after four full chunks. A source that ends early reports all it had.
  const Case cases[] = {
      {20, 10, "ソースの長さがヘッダーと一致しません（20 / 10）"},
      {5, 10, "ソースの長さがヘッダーと一致しません（5 / 10）"},
      // Surplus after the declared size is refused rather than dropped.
      {(1 << 20) + 3, 1 << 20, "ソースの長さがヘッダーと一致しません（1048579 / 1048576）"},
      {1, 0, "ソースの長さがヘッダーと一致しません（1 / 0）"},
      // Several chunks in flight: the answer is still the first chunk that goes wrong.
      {3 << 20, (5 << 20) + 1, "ソースの長さがヘッダーと一致しません（3145728 / 5242881）"},
      {9 << 20, (3 << 20) + 1, "ソースの長さがヘッダーと一致しません（4194304 / 3145729）"},
  };
  for (const Case& c : cases) {
    const Bytes source = pattern(c.source);
    MemoryReader reader(source);
    const Status st = write_chunk_file_from_reader(reader, c.declared, dest, master(), "m", "n", {}, golden_salt());
    EXPECT_EQ(st.message(), c.error);
    EXPECT_TRUE(names_in(dir.path()).empty()) << c.error;
  }
}

TEST(ChunkWriter, StreamingMatchesTheImageAndCountsProgress) {
  TempDir dir;
  const std::string dest = (dir / "f.kq").string();
  // More chunks than records in flight, so every buffer is reused.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{5} * (1 << 19), std::size_t{1} << 20, (std::size_t{13} << 20) + 7}) {
    const Bytes plain = pattern(n);
    MemoryReader reader(plain);
    int calls = 0;
    ASSERT_TRUE(write_chunk_file_from_reader(
                    reader, n, dest, master(), "text/plain", "x", [&] { ++calls; }, golden_salt())
                    .ok());
    // One call per record: 5 * 2^19 bytes give three calls, and 13 MiB plus 7 bytes give fourteen.
    EXPECT_EQ(calls, static_cast<int>(expected_chunk_count(n, kWriterChunkSize)));
    EXPECT_TRUE(get_file(dest) == *build_chunk_file_image(plain, master(), "text/plain", "x", golden_salt()));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.kq"});
  }
}

TEST(ChunkWriter, FreshSaltsAndFixedNonces) {
  TempDir dir;
  const Bytes plain = pattern(3000);
  const std::string a = (dir / "a.kq").string(), b = (dir / "b.kq").string();
  ASSERT_TRUE(write_chunk_file_from_bytes(plain, a, master(), "m", "n").ok());
  put_file(dir / "src", plain);
  ASSERT_TRUE(encrypt_file_to_chunk_file((dir / "src").string(), b, master(), "m", "n", {}).ok());
  const Bytes fa = get_file(a), fb = get_file(b);
  ASSERT_EQ(fa.size(), fb.size());
  // No salt is passed, so each call draws its own. The nonces are equal in both files, as checked
  // below, so the salt is what keeps a key and nonce pair from being used twice: the file key is
  // derived from master key and salt. Reusing a salt for other content would repeat the pair.
  EXPECT_FALSE(std::equal(fa.begin() + 20, fa.begin() + 36, fb.begin() + 20));  // salts
  const auto ha = *parse_chunk_file_header(fa, master());
  EXPECT_TRUE(std::equal(fa.begin() + 40, fa.begin() + 52, fb.begin() + 40));  // meta nonce
  const auto at = static_cast<std::ptrdiff_t>(ha.data_offset);
  EXPECT_TRUE(std::equal(fa.begin() + at, fa.begin() + at + 12, fb.begin() + at));  // chunk nonce
  // Same plaintext and same nonce, yet different ciphertext, because the two file keys differ.
  EXPECT_FALSE(std::equal(fa.begin() + at + 12, fa.end(), fb.begin() + at + 12));
  EXPECT_TRUE(decrypt_chunk_file_at(b, master())->plaintext == plain);

  MemoryReader reader(plain);
  ASSERT_TRUE(encrypt_reader_to_chunk_file(reader, plain.size(), a, master(), "m", "n").ok());
  EXPECT_TRUE(decrypt_chunk_file_at(a, master())->plaintext == plain);
}

TEST(ChunkWriter, FailedReplacementLeavesTheDestinationAlone) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file: the rename fails after the whole
  // temporary file is written.
  fs::create_directories(dir / "dest" / "inside");
  const Status st = write_chunk_file_from_bytes(pattern(10), (dir / "dest").string(), master(), "m", "n");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(dir / "dest" / "inside"));
  const Bytes plain = pattern(10);
  MemoryReader reader(plain);
  EXPECT_FALSE(encrypt_reader_to_chunk_file(reader, plain.size(), (dir / "dest").string(), master(), "m", "n").ok());
  EXPECT_TRUE(fs::is_directory(dir / "dest" / "inside"));
}

// A rename another program refuses ends in the platform's in-place copy: the destination
// keeps its identity, and a failed copy's text passes through unchanged.
TEST(ChunkWriter, RefusedRenameGoesThroughTheInPlaceCopy) {
  TempDir dir;
  const std::string dest = (dir / "dest").string();
  put_file(dir / "dest", kSmall);
  struct stat before {};
  // The inode tells the two routes apart: a rename would put the temporary file's inode at this
  // path, while copying into the existing destination keeps the old one.
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  // EXDEV is what rename reports across file systems; the armed fault produces it without needing
  // a second one.
  os::arm_fault_errno("atomic_replace.rename", EXDEV);
  const Status written = write_chunk_file_from_bytes(pattern(10), dest, master(), "m", "n");
  // Disarmed before the ASSERT, because a failing ASSERT returns at once and would leave the fault
  // armed for later tests.
  os::disarm_all_faults();
  ASSERT_TRUE(written.ok()) << written.message();
  struct stat after {};
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(decrypt_chunk_file_at(dest, master())->plaintext == pattern(10));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dest"}));

  put_file(dir / "plain", kSmall);
  os::arm_fault_errno("atomic_replace.rename", EXDEV);
  // Now the fallback fails too, at opening the destination. Nothing has been written to it by
  // then, so it must keep its old content.
  os::arm_fault_errno("atomic_replace.copy_open_dest", EACCES);
  const Status decrypted = decrypt_chunk_file_to_path(dest, (dir / "plain").string(), master());
  os::disarm_all_faults();
  EXPECT_EQ(decrypted.message().rfind("atomic_rename_copy_incomplete: ", 0), 0u) << decrypted.message();
  EXPECT_NE(decrypted.message().find("dest_existed=true, 原本は無傷（書き戻し不要）)。tmp は保持"), std::string::npos);
  EXPECT_TRUE(get_file(dir / "plain") == kSmall);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dest", "plain"}));
}

// The kernel refuses writes past a file-size limit (EFBIG instead of the SIGXFSZ signal
// once that is ignored): a real disk that fills up in the middle of a file.
class FileSizeLimit final {
 public:
  // The limit holds for the whole process while the object lives, so tests write their input files
  // before creating one and check the results after it is gone.
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, since the signal's default action would end the test
    // process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cut = old_;
    // Only the soft limit moves. An unprivileged process that lowers its hard limit cannot raise
    // it again, and the destructor could then not restore it.
    cut.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cut);
  }
  // The limit goes back first and the handler second, so a lowered limit is not in force with the
  // signal's old action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy's destructor would lift the limit while the original is still meant to hold it.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(ChunkStreaming, FailedWriteKeepsItsTextAndLeavesOnlyTheOldFiles) {
  TempDir dir;
  const Bytes plain = pattern((7 << 20) + 3);
  put_file(dir / "plain.bin", plain);
  put_file(dir / "sealed.kq", *build_chunk_file_image(plain, master(), "m", "n", golden_salt()));
  put_file(dir / "dest", kSmall);
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool encrypt;
    std::string error;
  };
  // The limit counts bytes of the output file. When encrypting, the 99-byte header fits under 100
  // but record 0 does not. Three records end at 99 + 3 * 1048604 = 3145911, so a limit of 3149728
  // falls 3817 bytes into record 3. Decrypted output has no header, so the last limit falls 4000
  // bytes into chunk 5.
  const Case cases[] = {
      {"encrypt, full before the first record", 100, true,
       "チャンクデータ書き込みエラー (chunk 0): File too large (os error 27)"},
      {"encrypt, full inside chunk 3", (3 << 20) + 4000, true,
       "チャンクデータ書き込みエラー (chunk 3): File too large (os error 27)"},
      {"decrypt, full inside chunk 0", 100, false, "出力書き込みエラー: File too large (os error 27)"},
      {"decrypt, full inside chunk 5", (5 << 20) + 4000, false, "出力書き込みエラー: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    Status st;
    {
      // The inner block lifts the limit before the checks, so neither they nor gtest's own output
      // run under it.
      FileSizeLimit limit(c.limit);
      st = c.encrypt ? encrypt_file_to_chunk_file((dir / "plain.bin").string(), (dir / "dest").string(), master(), "m",
                                                  "n", {})
                     : decrypt_chunk_file_to_path((dir / "sealed.kq").string(), (dir / "dest").string(), master());
    }
    EXPECT_EQ(st.message(), c.error) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dest", "plain.bin", "sealed.kq"})) << c.name;
    EXPECT_TRUE(get_file(dir / "dest") == kSmall) << c.name;
  }
}

TEST(ChunkWriter, FromBytesWritesTheImageOfItsOwnSalt) {
  TempDir dir;
  const std::size_t chunk = kWriterChunkSize;
  // Empty, one byte, one full chunk, and either side of the writer's batch of 8 records.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk, 8 * chunk, 8 * chunk + 1, 9 * chunk + 7}) {
    const Bytes plain = pattern(size);
    const fs::path dest = dir / "f.kq";
    ASSERT_TRUE(write_chunk_file_from_bytes(plain, dest.string(), master(), "image/png", "a.png").ok()) << size;
    const Bytes file = get_file(dest);
    ASSERT_GE(file.size(), kHeaderV4Size) << size;
    FileSalt salt{};
    // The writer drew this salt itself, so it is read back from bytes 20 to 35 and the expected
    // image is built with it. The size check above keeps the copy inside the file.
    std::copy(file.begin() + 20, file.begin() + 36, salt.begin());
    EXPECT_TRUE(file == *build_chunk_file_image(plain, master(), "image/png", "a.png", salt)) << size;
    EXPECT_TRUE(decrypt_file_any_format(dest.string(), master())->plaintext == plain) << size;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.kq"}) << size;
  }
}

TEST(ChunkWriter, FromBytesOnAFullDiskRemovesItsTemporaryFile) {
  TempDir dir;
  put_file(dir / "dest", kSmall);
  Status st;
  {
    // Header and record 0 take 99 + 1048604 = 1048703 bytes, 27 more than this limit, so the disk
    // is full before the first record is whole.
    FileSizeLimit limit((1 << 20) + 100);
    st = write_chunk_file_from_bytes(pattern(3 << 20), (dir / "dest").string(), master(), "m", "n");
  }
  EXPECT_EQ(st.message(), "tmp書き込みエラー: File too large (os error 27)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dest"});
  EXPECT_TRUE(get_file(dir / "dest") == kSmall);
}

TEST(ChunkReseal, RecordsAreSealedAgainUnderTheNewKeyAndDamageIsToldBeforeAFullDisk) {
  TempDir dir;
  Bytes other(32);
  for (int i = 0; i < 32; ++i) other[i] = static_cast<std::uint8_t>(200 - i);
  const Bytes plain = pattern((3 << 20) + 5);
  const Bytes image = *build_chunk_file_image(plain, master(), "m", "n", golden_salt());
  const fs::path dest = dir / "dest";
  // Opens file under the old key and writes dest under other. The metadata is new as well: the
  // image was built with m and n, so finding image/png later shows that the meta block was made
  // afresh.
  const auto reseal = [&](const Bytes& file) {
    MemoryReader in(file);
    const ChunkFileHeader header = *parse_chunk_file_header(file, master());
    return reseal_chunk_file_as_v4(in, file.size(), header, master(), dest.string(), other, "image/png", "a.png");
  };
  auto done = reseal(image);
  ASSERT_TRUE(done.ok()) << done.status().message();
  // The result is either an error or a bool: true means dest was written, while false, seen below
  // with the extra byte, means the records could not be resealed and dest was left alone.
  EXPECT_TRUE(*done);
  auto back = decrypt_chunk_file_at(dest.string(), other);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->plaintext == plain);
  EXPECT_EQ(back->mime, "image/png");
  EXPECT_EQ(get_file(dest)[3], 0xFF);
  EXPECT_FALSE(std::equal(image.begin() + 20, image.begin() + 36, get_file(dest).begin() + 20));  // a salt of its own

  // Records that are not the writer's (bytes after a short last record) are left to the
  // whole decryption: nothing is written.
  put_file(dest, kSmall);
  Bytes longer = image;
  longer.push_back(0);
  EXPECT_FALSE(*reseal(longer));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dest"});

  Bytes flipped = image;
  flipped[static_cast<std::size_t>(parse_chunk_file_header(image, master())->record_offset(2)) + 40] ^= 1;
  struct Case {
    const char* name;
    const Bytes& file;
    rlim_t limit;
    std::string error;
  };
  // The second case has both faults: the disk is full from the start, yet the damage in record 2
  // is the error told, so a failed write must not end the checking of the source. In the third,
  // header and record 0 take 1048715 bytes of the 1049076 allowed, leaving 361 for record 1.
  const Case cases[] = {
      {"record 2 damaged", flipped, RLIM_INFINITY, "チャンク2の復号に失敗しました"},
      {"damaged, on a disk full from record 0 on", flipped, 100, "チャンク2の復号に失敗しました"},
      {"sound, on a disk full from record 1 on", image, (1 << 20) + 500,
       "tmp書き込みエラー: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    Result<bool> got = false;
    {
      FileSizeLimit limit(c.limit);
      got = reseal(c.file);
    }
    EXPECT_EQ(got.status().message(), c.error) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dest"}) << c.name;
    EXPECT_TRUE(get_file(dest) == kSmall) << c.name;
  }
}

TEST(ChunkBuffer, DecryptsIntoAKeptBufferAndFailsInChunkOrder) {
  const Bytes plain = pattern((3 << 20) + 5);
  const Bytes image = *build_chunk_file_image(plain, master(), "m", "n", golden_salt());
  const ChunkFileHeader header = *parse_chunk_file_header(image, master());
  // A kept buffer, wiped over its size, larger and then smaller than the plaintext.
  Bytes out(5 << 20, 0);
  ASSERT_TRUE(decrypt_chunks_in_buffer(image, header, master(), out).ok());
  EXPECT_TRUE(out == plain);
  Bytes small(10, 0);
  ASSERT_TRUE(decrypt_chunks_in_buffer(image, header, master(), small).ok());
  EXPECT_TRUE(small == plain);

  const auto flipped_in = [&](Bytes b, std::uint32_t chunk) {
    // Twenty bytes in is past the 12-byte nonce, so the flip lands in the ciphertext. b is a copy,
    // which keeps image intact for the other cases.
    b[static_cast<std::size_t>(header.record_offset(chunk)) + 20] ^= 1;
    return b;
  };
  const auto cut_in = [&](Bytes b, std::uint32_t chunk) {
    b.resize(static_cast<std::size_t>(header.record_offset(chunk)) + 5);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // Where two chunks are bad, the lower index is reported. Chunk 3 holds 5 bytes, so its record is
  // 33 long: cut at 5, the nonce is incomplete and the text says too short; cut at 20, the nonce
  // is whole but the tag is missing, which counts as a failed decryption.
  const Case cases[] = {
      {"chunk 1 flipped", flipped_in(image, 1), "チャンク1の復号に失敗しました"},
      {"cut inside the nonce of chunk 3", cut_in(image, 3), "チャンク3: データが短すぎます"},
      {"chunk 1 flipped before the cut of chunk 3", cut_in(flipped_in(image, 1), 3), "チャンク1の復号に失敗しました"},
      {"cut 20 bytes into the last record", Bytes(image.begin(), image.begin() + header.record_offset(3) + 20),
       "チャンク3の復号に失敗しました"},
  };
  for (const Case& c : cases) {
    // Starts with four bytes in it, so an empty buffer afterwards proves that the failing call
    // cleared it.
    Bytes got(4, 0);
    EXPECT_EQ(decrypt_chunks_in_buffer(c.file, header, master(), got).message(), c.error) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

TEST(ChunkWriter, ArgumentAndSourceErrors) {
  TempDir dir;
  const std::string dest = (dir / "f.kq").string();
  EXPECT_EQ(write_chunk_file_from_bytes({}, dest, Bytes(31), "m", "n").message(), "key must be 32 bytes, got 31");
  // The source is missing as well, yet the key is reported, so its length is checked first. The
  // next call has a good key and gets as far as the missing file.
  EXPECT_EQ(encrypt_file_to_chunk_file((dir / "none").string(), dest, Bytes(33), "m", "n", {}).message(),
            "key must be 32 bytes, got 33");
  EXPECT_EQ(encrypt_file_to_chunk_file((dir / "none").string(), dest, master(), "m", "n", {})
                .message()
                .rfind("ソースファイルメタデータ取得エラー: ", 0),
            0u);
  // The parent folder does not exist and the writer does not create it, so making the temporary
  // file fails.
  EXPECT_EQ(write_chunk_file_from_bytes({}, (dir / "no" / "f.kq").string(), master(), "m", "n")
                .message()
                .rfind("tmp書き込みエラー: ", 0),
            0u);
  EXPECT_EQ(read_chunk_file_header_at((dir / "none").string(), master())
                .status()
                .message()
                .rfind("ファイルオープンエラー: ", 0),
            0u);
  // The two letters alone are not enough: the check also needs a version byte it knows, and 5 is
  // refused below.
  put_file(dir / "two", Bytes{'K', 'Q'});
  EXPECT_FALSE(probe_chunk_file_magic((dir / "two").string()));
  EXPECT_FALSE(has_chunk_file_magic(Bytes{'K', 'Q'}));
  EXPECT_FALSE(has_chunk_file_magic(Bytes{'K', 'Q', 5, 0}));
  // From a file, a header cut this short is a read error, while parse_chunk_file_header has its
  // own text for a two-byte buffer.
  EXPECT_EQ(read_chunk_file_header_at((dir / "two").string(), master()).status().message(),
            "ヘッダープローブエラー: unexpected end of file");
}

}  // namespace
}  // namespace quillmar::crypto
