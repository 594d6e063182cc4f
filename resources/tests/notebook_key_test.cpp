// Key resolution over the real key states, set up directly in each of their states.
#include "quillmar/resources/notebook_key.h"

#include <gtest/gtest.h>

#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::resources {
namespace {

using Source = KeyBytesSource;

const std::string kNotebookKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The cache holds other bytes than the text decodes to, so a reply shows where it came from.
const std::string kCachedHex(64, 'c');

// Both key states for one case, filled through their own locks. The text goes into the index and
// the bytes into the cache as a pair with that text, so a lookup has to find the text first and
// can then search the cache by it.
struct States {
  keys::NotebookKeyIndex index;
  keys::MasterKeyBytesCache cache;

  // Notebook "nb" with `text`, when given; `cached` puts bytes for the text in the cache.
  States(const std::optional<std::string>& text, bool cached) {
    // Without a text no entry is made at all, which is a different case from an entry whose text
    // is empty.
    if (text) (**index.state.lock()).entries["nb"].key_hex = crypto::SecretBytes::from_text(*text);
    if (cached && text) {
      (**cache.state.lock())
          .entries.push_back(
              {crypto::SecretBytes::from_text(*text), crypto::SecretBytes(*crypto::decode_hex(kCachedHex))});
    }
  }
  // Counts through a poisoned lock too, because the ladder test calls this after it has poisoned
  // the cache.
  std::size_t cached_count() { return cache.state.lock_ignoring_poison()->entries.size(); }
};

// "bytes:<hex>" or "<code>:<text>".
std::string outcome(const Result<crypto::SecretBytes>& r) {
  if (r.ok()) return "bytes:" + crypto::encode_hex(*r);
  return std::to_string(static_cast<int>(r.status().code())) + ":" + r.status().message();
}

// The expected outcomes carry the numeric status code in front of the message, so a changed code
// fails the test even when the text stays the same.
const std::string kDecoded = "bytes:" + kNotebookKeyText, kCached = "bytes:" + kCachedHex;
const std::string kUnresolved = "2:notebook_key_unresolved", kBadFormat = "3:invalid_master_key_format";
const std::string kIndexPoisoned = "1:mutex poisoned: NotebookKeyIndex";
const std::string kCachePoisoned = "1:mutex poisoned: MasterKeyBytesCache";

// Each row names a state and a source and expects one outcome. The index is asked first, then the
// chosen source: kDirect passes the cache by, kCacheOnly gives up on a miss, and kCache decodes on
// a miss. Both of these fail on a poisoned cache lock, while kCacheIgnoringPoison reads on through
// it.
TEST(NotebookKeyResolution, Ladder) {
  enum Poison { kNone, kIndex, kCacheLock };
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> text;  // the key text registered for "nb"
    bool cached;
    Poison poison;
    Source source;
    std::string outcome;
  };
  // Two ways to be undecodable: an odd number of digits, and the right length of 64 with
  // characters that are no hex digits.
  const std::string odd = "abc", non_hex(64, 'z');
  const Case cases[] = {
      {std::nullopt, kNotebookKeyText, true, kNone, Source::kCache, kUnresolved},
      {"other", kNotebookKeyText, true, kNone, Source::kCache, kUnresolved},
      {"nb", std::nullopt, false, kNone, Source::kDirect, kUnresolved},
      {"nb", "", true, kNone, Source::kCache, kUnresolved},
      {"nb", "", true, kNone, Source::kCacheOnly, kUnresolved},
      {"nb", odd, false, kNone, Source::kCache, kBadFormat},
      {"nb", non_hex, false, kNone, Source::kDirect, kBadFormat},
      {"nb", non_hex, false, kNone, Source::kCacheIgnoringPoison, kBadFormat},
      {"nb", odd, false, kNone, Source::kCacheOnly, kUnresolved},  // a miss is never decoded
      {"nb", kNotebookKeyText, false, kNone, Source::kCache, kDecoded},
      {"nb", kNotebookKeyText, true, kNone, Source::kCache, kCached},
      {"nb", kNotebookKeyText, true, kNone, Source::kDirect, kDecoded},
      {"nb", kNotebookKeyText, true, kNone, Source::kCacheOnly, kCached},
      {"nb", kNotebookKeyText, false, kNone, Source::kCacheOnly, kUnresolved},
      {"nb", kNotebookKeyText, true, kIndex, Source::kCache, kIndexPoisoned},
      {"nb", kNotebookKeyText, true, kIndex, Source::kCacheIgnoringPoison, kIndexPoisoned},
      {"nb", kNotebookKeyText, true, kCacheLock, Source::kCache, kCachePoisoned},
      {"nb", kNotebookKeyText, true, kCacheLock, Source::kCacheOnly, kCachePoisoned},
      {"nb", kNotebookKeyText, true, kCacheLock, Source::kCacheIgnoringPoison, kCached},
      {"nb", kNotebookKeyText, false, kCacheLock, Source::kCacheIgnoringPoison, kDecoded},
      {"nb", kNotebookKeyText, true, kCacheLock, Source::kDirect, kDecoded},
      {"other", kNotebookKeyText, true, kCacheLock, Source::kCache, kUnresolved},  // the index answers first
  };
  for (const auto& c : cases) {
    States s(c.text, c.cached);
    // Poisoning comes after the states are filled, as filling them dereferences the result of
    // lock() unchecked.
    if (c.poison == kIndex) s.index.state.poison();
    if (c.poison == kCacheLock) s.cache.state.poison();
    const std::size_t cached_before = s.cached_count();
    EXPECT_EQ(outcome(resolve_notebook_key_bytes({s.index, s.cache}, c.id, c.source)), c.outcome)
        << c.id.value_or("(none)") << " " << c.text.value_or("(no entry)") << " " << static_cast<int>(c.source);
    // Resolving neither adds nor drops cache entries: after a miss that kCache answers by
    // decoding, the count is still 0.
    EXPECT_EQ(s.cached_count(), cached_before);
    // A poisoned lock found by the ladder stays confined to that lock.
    EXPECT_EQ(s.index.state.lock().ok(), c.poison != kIndex);
    EXPECT_EQ(s.cache.state.lock().ok(), c.poison != kCacheLock);
  }
}

TEST(NotebookKeyResolution, TextThenDecodeLater) {
  States s(kNotebookKeyText, false);
  auto text = resolve_notebook_key_text(s.index, "nb");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(crypto::as_text(text->view()), kNotebookKeyText);
  // Decoding works from the copied text alone, with no index or cache passed in, so it can be done
  // later than the lookup.
  EXPECT_EQ(outcome(decode_notebook_key_text(*text)), kDecoded);
  // Two characters are an even number, so it is the g that is refused here.
  EXPECT_EQ(outcome(decode_notebook_key_text(crypto::SecretBytes(crypto::as_bytes("0g")))), kBadFormat);
  EXPECT_EQ(resolve_notebook_key_text(s.index, std::nullopt).status().message(), keys::kKeyUnresolved);
}

TEST(NotebookKeyResolution, CopiesOutliveARevokedKey) {
  States s(kNotebookKeyText, true);
  auto bytes = resolve_notebook_key_bytes({s.index, s.cache}, "nb", Source::kCache);
  auto text = resolve_notebook_key_text(s.index, "nb");
  ASSERT_TRUE(bytes.ok() && text.ok());
  // The copies have to be taken before the wipe: they are compared afterwards to show that they
  // hold memory of their own.
  ASSERT_TRUE(keys::wipe_all_notebook_keys(s.index, s.cache).ok());
  EXPECT_EQ(outcome(bytes), kCached);
  EXPECT_EQ(crypto::as_text(text->view()), kNotebookKeyText);
  EXPECT_EQ(outcome(resolve_notebook_key_bytes({s.index, s.cache}, "nb", Source::kCache)), kUnresolved);
}

}  // namespace
}  // namespace quillmar::resources
