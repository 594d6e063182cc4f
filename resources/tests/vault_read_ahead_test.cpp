// The read-ahead store of the vault answers: who may take an entry, once, and what becomes
// of one nobody takes; then ranges read in order through the real handler, with the file
// replaced between two requests.
#include "quillmar/resources/vault_read_ahead.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vault_fixture.h"

namespace quillmar::resources {
namespace {

using namespace std::chrono_literals;

const crypto::Bytes kAheadKey(32, 7);
const RangeSource kSource{"/v/NB/a.bin", {.dev = 1, .ino = 2, .size = 100, .mtime_nanos = 3, .ctime_nanos = 4}};

TEST(VaultReadAhead, OnlyTheSameRangeOfTheSameFileUnderTheSameKeyIsTakenAndOnlyOnce) {
  RangeSource moved = kSource;
  moved.stamp.ino = 9;
  RangeSource rewritten = kSource;
  rewritten.stamp.mtime_nanos = 5;
  RangeSource renamed = kSource;
  renamed.path = "/v/NB/b.bin";
  const crypto::Bytes other_key(32, 8);
  struct Case {
    const char* what;
    RangeSource source;
    std::uint64_t first, last;
    const crypto::Bytes* key;
    bool taken;
  } cases[] = {
      {"another inode", moved, 10, 19, &kAheadKey, false},  {"written since", rewritten, 10, 19, &kAheadKey, false},
      {"another path", renamed, 10, 19, &kAheadKey, false}, {"another start", kSource, 11, 19, &kAheadKey, false},
      {"another end", kSource, 10, 18, &kAheadKey, false},  {"another key", kSource, 10, 19, &other_key, false},
      {"the same", kSource, 10, 19, &kAheadKey, true},      {"the same again", kSource, 10, 19, &kAheadKey, false},
  };
  VaultReadAhead store(2, 5000ms);
  auto entry = store.begin(kSource, 10, 19, kAheadKey);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(store.begin(kSource, 10, 19, kAheadKey)) << "one entry per range";
  std::thread filler([&] {
    store.fill(entry, crypto::Bytes(10, 42));
    store.settle(entry);
  });
  for (const auto& c : cases) {
    auto got = store.take(c.source, c.first, c.last, *c.key, 2000ms);
    EXPECT_EQ(got.has_value(), c.taken) << c.what;
    if (got) {
      EXPECT_EQ(*got, crypto::Bytes(10, 42));
    }
  }
  filler.join();  // taken: the filler ends at once, long before its five seconds
  EXPECT_EQ(store.size(), 0u);
}

TEST(VaultReadAhead, AFullStoreOpensNothingAheadAndAFailureOrAnUntakenEntryIsDropped) {
  VaultReadAhead store(2, 20ms);
  auto a = store.begin(kSource, 0, 9, kAheadKey);
  auto b = store.begin(kSource, 10, 19, kAheadKey);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(store.begin(kSource, 20, 29, kAheadKey));
  // A taker waiting for an entry being filled learns of its failure and opens the range itself.
  auto waiting = std::async(std::launch::async, [&] { return store.take(kSource, 0, 9, kAheadKey, 5000ms); });
  std::this_thread::sleep_for(5ms);
  store.fill(a, std::nullopt);
  store.settle(a);
  EXPECT_FALSE(waiting.get());
  // Nobody takes the other: it goes after its keep time, and the place is free again.
  store.fill(b, crypto::Bytes(10, 1));
  store.settle(b);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.take(kSource, 10, 19, kAheadKey, 0ms));
  EXPECT_TRUE(store.begin(kSource, 20, 29, kAheadKey));
}

TEST(VaultReadAhead, ATakenEntryFreesItsPlaceAndAFullStoreDropsTheOpenedEntryWaitingLongest) {
  VaultReadAhead store(2, 5000ms);
  auto a = store.begin(kSource, 0, 9, kAheadKey);
  auto b = store.begin(kSource, 10, 19, kAheadKey);
  ASSERT_TRUE(a && b);
  store.fill(a, crypto::Bytes(10, 1));
  std::this_thread::sleep_for(2ms);  // a has waited longer than b
  store.fill(b, crypto::Bytes(10, 2));
  // Taken, a still waits for its worker, but holds no place.
  ASSERT_TRUE(store.take(kSource, 0, 9, kAheadKey, 0ms));
  auto c = store.begin(kSource, 20, 29, kAheadKey);
  ASSERT_TRUE(c);
  store.fill(c, crypto::Bytes(10, 3));
  // Full with b and c, both opened: b, the older, makes way, and its worker is let go at
  // once instead of after its five seconds.
  std::thread b_worker([&] { store.settle(b); });
  auto d = store.begin(kSource, 30, 39, kAheadKey);
  ASSERT_TRUE(d);
  b_worker.join();
  EXPECT_FALSE(store.take(kSource, 10, 19, kAheadKey, 0ms)) << "a dropped entry is never handed out";
  EXPECT_EQ(store.take(kSource, 20, 29, kAheadKey, 0ms), crypto::Bytes(10, 3));
  // With every place being filled, nothing is dropped and nothing more is begun.
  auto e = store.begin(kSource, 40, 49, kAheadKey);
  ASSERT_TRUE(e);
  EXPECT_FALSE(store.begin(kSource, 50, 59, kAheadKey));
  store.settle(a);
  store.settle(c);
  store.fill(d, std::nullopt);
  store.fill(e, std::nullopt);
  store.settle(d);
  store.settle(e);
  EXPECT_EQ(store.size(), 0u);
}

TEST(VaultReadAhead, RangesReadInOrderAreTheFilesOwnAndAReplacedFileIsNeverAnsweredFromTheOld) {
  testing::VaultFixture fx;
  const std::string query = "res=big.bin&k=nb&n=shard_0001/note1";
  const auto whole = testing::vault_pattern(10485760);
  std::uint64_t at = 0;
  for (int i = 0; i < 3; ++i) {
    auto a = fx.get(query, {{"range", "bytes=" + std::to_string(at) + "-"}});
    ASSERT_EQ(a.status, 206);
    ASSERT_LE(at + a.body.size(), whole.size());
    EXPECT_TRUE(std::equal(a.body.begin(), a.body.end(), whole.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    at += a.body.size();
  }
  EXPECT_EQ(at, whole.size());
  // The first 4 MiB read, the file is replaced by one whose bytes differ: the next range is
  // the new file's, whatever was opened ahead from the old.
  auto first = fx.get(query, {{"range", "bytes=0-"}});
  ASSERT_EQ(first.status, 206);
  // Its size and type differ too: what the old file's header said is not taken for it.
  crypto::Bytes changed(9437184, 0x5A);
  const auto big = fx.data / "bi" / "big.bin";
  ASSERT_TRUE(crypto::write_chunk_file_from_bytes(changed, (big.string() + ".new"), fx.key, "audio/ogg", "").ok());
  std::filesystem::rename(big.string() + ".new", big);
  auto next = fx.get(query, {{"range", "bytes=4194304-"}});
  ASSERT_EQ(next.status, 206);
  EXPECT_EQ(next.body, crypto::Bytes(4194304, 0x5A));
  EXPECT_NE(testing::headers_of(next).find("Content-Type: audio/ogg; Content-Range: bytes 4194304-8388607/9437184"),
            std::string::npos)
      << testing::headers_of(next);
}

TEST(VaultReadAhead, WhatAHeaderSaidIsKnownOnlyForTheSameOpenedFileUnderTheSameKeyWhileAnEntryIsHeld) {
  RangeSource moved = kSource;
  moved.stamp.ino = 9;
  const crypto::Bytes other_key(32, 8);
  VaultReadAhead store(2, 0ms);
  auto entry = store.begin(kSource, 10, 19, kAheadKey, RangeFile{100, "video/mp4"});
  ASSERT_TRUE(entry);
  auto known = store.file_of(kSource, kAheadKey);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->plain_size, 100u);
  EXPECT_EQ(known->mime, "video/mp4");
  EXPECT_FALSE(store.file_of(moved, kAheadKey)) << "another inode";
  EXPECT_FALSE(store.file_of(kSource, other_key)) << "another key";
  store.fill(entry, std::nullopt);
  store.settle(entry);
  EXPECT_FALSE(store.file_of(kSource, kAheadKey)) << "no entry left";
}

}  // namespace
}  // namespace quillmar::resources
