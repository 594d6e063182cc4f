// The pins' hashing key is wiped when the pins go: the key lives inside the object, so the
// check reads the object's own storage after its destructor, through a function that is
// never inlined and a volatile pointer (a wipe that did nothing leaves the random key).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "quillmar/keys/key_state.h"

namespace quillmar::keys {
namespace {

[[gnu::noinline]] std::size_t nonzero_bytes(const volatile std::uint8_t* p, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += p[i] != 0 ? 1 : 0;
  return count;
}

TEST(PinKeyWipe, ThePinsLeaveNoKeyInTheirStorage) {
  using Pins = NotebookKeyPins::Pins;
  alignas(Pins) std::uint8_t storage[sizeof(Pins)];
  auto* pins = new (storage) Pins();
  pins->pins["notebook"] = {};
  const std::uint8_t* key = pins->pin_key.data();  // an address inside `storage`
  // 32 random bytes: all zero once in 2^256 draws.
  ASSERT_GT(nonzero_bytes(key, sizeof pins->pin_key), 0u);
  pins->~Pins();
  EXPECT_EQ(nonzero_bytes(key, sizeof(Pins::pin_key)), 0u);
}

}  // namespace
}  // namespace quillmar::keys
