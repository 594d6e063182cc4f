// The wipes of key material leave zeros behind. Each case fills a buffer with a pattern,
// lets the code under test wipe it, and a check that is never inlined reads the bytes back
// through a volatile pointer: a wipe that does nothing, or a clearing store the compiler
// dropped because nothing read the buffer afterwards, leaves the pattern in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "quillmar/crypto/secret_bytes.h"

namespace quillmar::crypto {
namespace {

constexpr std::uint8_t kPattern = 0xA7;
// Big enough that the allocator hands it out from its general heap, not a small-block cache.
constexpr std::size_t kBlock = 4096;
// A freed block's first bytes hold the allocator's own links (glibc's list pointers, the
// address sanitizer's record of who freed it): the checks of freed memory start past them.
constexpr std::size_t kAllocatorLinks = 64;

// Bytes of [p + from, p + n) that are not zero. Reads freed blocks on purpose (a wipe
// before a release is only seen there), so the address sanitizer must not check it, and
// it uses no library call the sanitizer intercepts.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) std::size_t nonzero_bytes(const volatile std::uint8_t* p,
                                                                                    std::size_t from, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = from; i < n; ++i) count += p[i] != 0 ? 1 : 0;
  return count;
}

[[gnu::noinline]] std::size_t pattern_bytes(const volatile std::uint8_t* p, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += p[i] == kPattern ? 1 : 0;
  return count;
}

const std::uint8_t* raw(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

// A block allocated after the buffer, so that the buffer's release neither merges it into
// the heap's free top (which the allocator may give back to the system) nor moves it.
struct Fence {
  std::unique_ptr<std::uint8_t[]> block = std::make_unique<std::uint8_t[]>(kBlock);
};

TEST(SecretWipe, EveryWipeOfABufferItHoldsLeavesZeros) {
  struct Case {
    const char* name;
    // Fills a buffer with the pattern, wipes it, and answers the bytes still to be checked
    // (the buffer stays allocated) and how many of them the pattern filled.
    std::size_t (*run)(const std::uint8_t*& bytes, std::size_t& filled);
  };
  static std::uint8_t plain[kBlock];
  static std::string text;
  static Bytes bytes;
  static SecretBytes secret;
  const Case cases[] = {
      {"wipe(pointer, length)",
       [](const std::uint8_t*& out, std::size_t& filled) {
         std::memset(plain, kPattern, sizeof plain);
         filled = pattern_bytes(plain, sizeof plain);
         wipe(plain, sizeof plain);
         out = plain;
         return sizeof plain;
       }},
      // The text was longer once: the bytes past its present end held it too.
      {"wipe(string) over its whole capacity",
       [](const std::uint8_t*& out, std::size_t& filled) {
         text.assign(kBlock, static_cast<char>(kPattern));
         text.resize(10);
         const std::size_t capacity = text.capacity();
         filled = pattern_bytes(raw(text.data()), capacity);
         wipe(text);
         out = raw(text.data());
         return capacity;
       }},
      {"wipe(Bytes) over its whole capacity",
       [](const std::uint8_t*& out, std::size_t& filled) {
         bytes.assign(kBlock, kPattern);
         bytes.resize(10);
         const std::size_t capacity = bytes.capacity();
         filled = pattern_bytes(bytes.data(), capacity);
         wipe(bytes);
         out = bytes.data();
         return capacity;
       }},
      // The bytes cut off stay in the buffer, past the new end.
      {"SecretBytes::truncate",
       [](const std::uint8_t*& out, std::size_t& filled) {
         secret = SecretBytes(kBlock);
         std::memset(secret.data(), kPattern, secret.size());
         filled = pattern_bytes(secret.data(), kBlock) - 16;
         secret.truncate(16);
         out = secret.data() + 16;
         return kBlock - 16;
       }},
  };
  for (const Case& c : cases) {
    const std::uint8_t* out = nullptr;
    std::size_t filled = 0;
    const std::size_t n = c.run(out, filled);
    ASSERT_GE(filled, 10u) << c.name;  // the pattern really was there to wipe
    EXPECT_EQ(nonzero_bytes(out, 0, n), 0u) << c.name;
  }
  bytes.shrink_to_fit();
  text.shrink_to_fit();
  secret = SecretBytes();
}

// A key that goes away wipes its buffer before the buffer is released; the check reads
// the released block, which nothing has allocated since.
TEST(SecretWipe, ASecretGoingAwayWipesTheBlockItReleases) {
  struct Case {
    const char* name;
    // Makes a secret full of the pattern and ends it, with `after` allocated behind its
    // block; answers the released block.
    const std::uint8_t* (*run)(std::unique_ptr<Fence>& after);
  };
  const Case cases[] = {
      {"destructor",
       [](std::unique_ptr<Fence>& after) {
         alignas(SecretBytes) unsigned char storage[sizeof(SecretBytes)];
         auto* key = new (storage) SecretBytes(kBlock);
         std::memset(key->data(), kPattern, key->size());
         const std::uint8_t* block = key->data();
         after = std::make_unique<Fence>();
         key->~SecretBytes();
         return block;
       }},
      {"move assignment over it",
       [](std::unique_ptr<Fence>& after) {
         SecretBytes key(kBlock);
         std::memset(key.data(), kPattern, key.size());
         const std::uint8_t* block = key.data();
         after = std::make_unique<Fence>();
         key = SecretBytes(8);
         return block;
       }},
  };
  for (const Case& c : cases) {
    Fence before;  // nor merges it with a free block in front
    std::unique_ptr<Fence> after;
    const std::uint8_t* block = c.run(after);
    EXPECT_EQ(nonzero_bytes(block, kAllocatorLinks, kBlock), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quillmar::crypto
