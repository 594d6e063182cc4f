// Attachments into a notebook's encryption, written to real files and read back with the
// chunk-file reader.
#include "quillmar/resources/resource_encryption.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

using quillmar::testing::TempDir;

const std::string kSealKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

crypto::Bytes key_bytes() { return *crypto::decode_hex(kSealKeyText); }

// The job is given the key as hex text, while the reader takes the decoded bytes, so the round
// trip also covers the decoding inside the job.
TEST(EncryptFileJob, StreamsTheSourceIntoAChunkFile) {
  TempDir dir;
  const std::string source = (dir / "photo.png").string(), dest = (dir / "r1.png").string();
  // The shift binds tighter than the or: 3 << 20 is 3145728, and the 5 makes it 3145733 bytes.
  const std::string content(3 << 20 | 5, 'p');  // more than one chunk
  quillmar::testing::write_file(source, content);
  ASSERT_TRUE(
      encrypt_file_job(crypto::SecretBytes::from_text(kSealKeyText), source, dest, "image/png", "photo.png").ok());
  auto header = crypto::read_chunk_file_header_at(dest, key_bytes());
  ASSERT_TRUE(header.ok()) << header.status().message();
  EXPECT_EQ(header->mime, "image/png");
  EXPECT_EQ(header->original_name, "photo.png");
  auto plain = crypto::decrypt_chunk_file_at(dest, key_bytes());
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(crypto::as_text(plain->plaintext), content);
}

TEST(EncryptFileJob, Refusals) {
  TempDir dir;
  const std::string source = (dir / "a.bin").string(), dest = (dir / "out.bin").string();
  quillmar::testing::write_file(source, "abc");
  struct Case {
    std::string key_text, source, message;
  };
  // The 62 digits decode without trouble to 31 bytes, so that row fails on the key's length and
  // not on its format. The last row has a good key and fails on the source, whose error text ends
  // with that of the system.
  const Case cases[] = {
      {"0g", source, "invalid_master_key_format"},
      {"abc", source, "invalid_master_key_format"},
      {std::string(62, 'a'), source, "key must be 32 bytes, got 31"},
      {kSealKeyText, (dir / "missing").string(),
       "ソースファイルメタデータ取得エラー: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Status st = encrypt_file_job(crypto::SecretBytes::from_text(c.key_text), c.source, dest, "x/y", "a.bin");
    EXPECT_EQ(st.message(), c.message) << c.key_text;
    // The rows share one output path, so a file left behind by any refusal would show up here.
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

}  // namespace
}  // namespace quillmar::resources
