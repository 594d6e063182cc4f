// Encrypted note files read with a helper job opening files ahead of the caller: the items,
// their order and their errors are those of the plain loop, whether the helper runs at once,
// never, or only after the call is over.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/records/json.h"
#include "quillmar/resources/note_file_reads.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using Item = records::EncryptedNoteReadResult;

const crypto::Bytes kReadAheadKey =
    *crypto::decode_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

crypto::SecretBytes key() { return crypto::SecretBytes(crypto::ByteView(kReadAheadKey.data(), kReadAheadKey.size())); }

// Far more files than the helper reads ahead, with missing, broken and repeated ones.
std::vector<std::string> note_paths(const TempDir& dir) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    const std::string path = (dir / ("n" + std::to_string(i) + ".json")).string();
    if (i % 11 == 3) {
      write_file(path, "{not json");
    } else if (i % 13 != 5) {
      const std::string body = "<p>note " + std::to_string(i) + " \"quoted\" ✓</p>";
      write_file(path, json::to_text(*crypto::encrypt_blob(crypto::as_bytes(body), kReadAheadKey)));
    }
    paths.push_back(path);
    if (i % 17 == 0) paths.push_back(paths.front());
  }
  return paths;
}

std::string read_all(const std::vector<std::string>& paths, const NoteReadHelper* helper) {
  std::vector<Item> items;
  auto sink = [&items](Item&& item) { items.push_back(std::move(item)); };
  if (helper != nullptr) {
    read_encrypted_note_files(paths, key(), sink, *helper);
  } else {
    read_encrypted_note_files(paths, key(), sink);
  }
  return json::to_text(items);
}

TEST(NoteReadAhead, SameItemsInOrderWhateverTheHelperDoes) {
  TempDir dir;
  const auto paths = note_paths(dir);
  const std::string expected = read_all(paths, nullptr);
  ASSERT_NE(expected.find("parse error: "), std::string::npos);
  ASSERT_NE(expected.find("\"plaintext\":null,\"error\":null"), std::string::npos);

  std::vector<std::thread> threads;
  std::vector<std::function<void()>> held;
  const NoteReadHelper at_once = [&threads](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  const NoteReadHelper never = [](std::function<void()>) {};
  const NoteReadHelper afterwards = [&held](std::function<void()> job) { held.push_back(std::move(job)); };
  for (const NoteReadHelper* helper : {&at_once, &never, &afterwards}) {
    EXPECT_EQ(read_all(paths, helper), expected);
  }
  for (auto& t : threads) t.join();
  // A helper that starts after the call reads nothing and ends at once.
  ASSERT_EQ(held.size(), 1u);
  held.front()();
}

TEST(NoteReadAhead, ASinkThatThrowsEndsTheCallWithTheHelperStopped) {
  TempDir dir;
  const auto paths = note_paths(dir);
  std::thread helper_thread;
  const NoteReadHelper helper = [&helper_thread](std::function<void()> job) {
    helper_thread = std::thread(std::move(job));
  };
  std::size_t taken = 0;
  auto sink = [&taken](Item&&) {
    if (++taken == 40) throw std::runtime_error("sink full");
  };
  EXPECT_THROW(read_encrypted_note_files(paths, key(), sink, helper), std::runtime_error);
  helper_thread.join();
  EXPECT_EQ(taken, 40u);
}

}  // namespace
}  // namespace quillmar::resources
