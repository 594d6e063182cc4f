/*
 * Exercises the encrypted spool through its public calls while also looking at, and changing, the
 * file on disk. Each test gets its own spool root from the fixture, then checks what reads return
 * against file sizes and raw bytes. The cases cover holes, truncation with and without an injected
 * fault, altered records, and the change to a plain file that survives close.
 */
#include "quillmar/keys/encrypted_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kB = SpoolFile::kBlock;

struct EncryptedSpool : ::testing::Test {
  testing::TempDir base, temp;
  void SetUp() override { init_spool_root_at(base.str() + "/spool", temp.str()); }
  // EXPECT is used because the ASSERT macros return without a value and so work only in void
  // functions.
  std::unique_ptr<SpoolFile> make() {
    auto s = SpoolFile::create();
    EXPECT_TRUE(s.ok()) << s.status().message();
    return std::move(s).value();
  }
  static std::vector<std::uint8_t> read_all(SpoolFile& s) {
    std::vector<std::uint8_t> out(s.len());
    auto n = s.read_at(0, out.data(), out.size());
    EXPECT_TRUE(n.ok()) << n.status().message();
    return out;
  }
  static void flip_byte(const std::string& path, std::uint64_t offset) {
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 1);
    // The read moved the position on by one, so it is set back before the changed byte is written.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  }
};

TEST_F(EncryptedSpool, SparseWritesReadZerosAndGrowWholeRecords) {
  auto s = make();
  std::uint8_t buf[16];
  EXPECT_EQ(*s->read_at(0, buf, sizeof buf), 0u);
  std::vector<std::uint8_t> ten(10, 7);
  // Offset 100000 lies in block 1, at byte 34464, so block 0 is never written and must read as
  // zeros although its record space exists in the file.
  ASSERT_TRUE(s->write_at(100000, ten.data(), ten.size()).ok());
  EXPECT_EQ(s->len(), 100010u);
  EXPECT_EQ(fs::file_size(s->path()), 2 * SpoolFile::kRecord);
  auto all = read_all(*s);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 100000, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(all[100000], 7);
  // Nothing of the plain content reaches the disk.
  std::ifstream f(s->path(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(raw.find(std::string(10, '\x07')), std::string::npos);
}

TEST_F(EncryptedSpool, TruncateZeroesTheTailAndRegrowsAsZeros) {
  auto s = make();
  std::vector<std::uint8_t> data(100000, 0x5a);
  ASSERT_TRUE(s->write_at(0, data.data(), data.size()).ok());
  ASSERT_TRUE(s->set_len(70000).ok());
  // 70000 bytes need two blocks, and 131128 is two records of 65564 bytes: 65536 of content, a
  // 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(fs::file_size(s->path()), 131128u);
  // Both lengths need two blocks, so the file does not grow here; the zeros after 70000 come from
  // the tail that the shrink sealed again.
  ASSERT_TRUE(s->set_len(100000).ok());
  auto all = read_all(*s);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 70000, [](std::uint8_t b) { return b == 0x5a; }));
  EXPECT_TRUE(std::all_of(all.begin() + 70000, all.end(), [](std::uint8_t b) { return b == 0; }));
  ASSERT_TRUE(s->set_len(0).ok());
  EXPECT_EQ(fs::file_size(s->path()), 0u);
}

TEST_F(EncryptedSpool, FailedTruncationKeepsLengthAndContent) {
  auto s = make();
  std::vector<std::uint8_t> data(3 * kB, 0x11);
  ASSERT_TRUE(s->write_at(0, data.data(), data.size()).ok());
  os::arm_fault("spool.truncate", os::FaultAction::kFail);
  // The new length is a whole number of blocks, so no tail is sealed again and the fault strikes
  // before anything in the file has changed.
  EXPECT_FALSE(s->set_len(kB).ok());
  os::disarm_all_faults();
  // Length and block map are as before the failed cut: every block still reads back.
  EXPECT_EQ(s->len(), 3 * kB);
  EXPECT_EQ(read_all(*s), data);
}

TEST_F(EncryptedSpool, TamperedOrSwappedRecordsFailAuthentication) {
  auto s = make();
  std::vector<std::uint8_t> a(2 * kB, 1);
  ASSERT_TRUE(s->write_at(0, a.data(), a.size()).ok());
  std::uint8_t buf[8];
  // Hits record 1 behind its 12-byte nonce, inside the ciphertext. Block 0 must still open, since
  // each record is sealed separately.
  flip_byte(s->path(), SpoolFile::kRecord + 100);
  EXPECT_EQ(s->read_at(kB, buf, sizeof buf).status().message(), "spool block authentication failed");
  EXPECT_TRUE(s->read_at(0, buf, sizeof buf).ok());

  auto t = make();
  ASSERT_TRUE(t->write_at(0, a.data(), a.size()).ok());
  // Block 1's record moved into slot 0: the index in the associated data no longer matches.
  std::ifstream in(t->path(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // Both records are intact and share key and spool id, so the slot index is the only thing that
  // can make the read fail.
  std::string swapped = raw.substr(SpoolFile::kRecord) + raw.substr(0, SpoolFile::kRecord);
  std::ofstream(t->path(), std::ios::binary | std::ios::in | std::ios::out).write(swapped.data(), swapped.size());
  EXPECT_EQ(t->read_at(0, buf, sizeof buf).status().message(), "spool block authentication failed");
}

TEST_F(EncryptedSpool, MaterializeRenameAndClose) {
  auto s = make();
  // 150000 bytes make two full blocks and one of 18928, so the raw comparison below also proves
  // that the file was cut to the exact length.
  std::vector<std::uint8_t> data(150000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(s->write_at(0, data.data(), data.size()).ok());
  EXPECT_EQ(s->rename_plain(base.str() + "/x").message(), "spool is not plain yet");
  ASSERT_TRUE(s->materialize().ok());
  EXPECT_EQ(s->write_at(0, data.data(), 1).message(), "spool is being rescued");
  std::ifstream in(s->path(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw, std::string(data.begin(), data.end()));
  // The same read call now takes the plain path instead of opening records.
  EXPECT_EQ(read_all(*s), data);
  // The spool is already plain, so this only moves the file to its lasting name.
  auto rescued = s->rescue_to_plain();
  ASSERT_TRUE(rescued.has_value());
  s->close();
  EXPECT_TRUE(fs::exists(*rescued));  // a rescued copy outlives the spool

  auto gone = make();
  std::string path = gone->path();
  gone->close();
  // A second close must do nothing.
  gone->close();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quillmar::keys
