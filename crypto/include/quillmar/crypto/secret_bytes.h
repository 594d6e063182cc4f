#pragma once
// SecretBytes: an owned byte buffer for key material and decrypted intermediates. Its
// memory is overwritten with zeros (os::wipe_memory, which the optimiser cannot drop)
// over its whole capacity before release, on every path. The size is fixed at
// construction so that no reallocation leaves an unwiped copy behind.
// Thread safety: a plain value; distinct objects may be used from different threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::crypto {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);
// Wipes the whole capacity of a string or vector, then empties it.
void wipe(std::string& s);
void wipe(Bytes& b);

// Compares two buffers in time that depends only on their lengths. Different lengths
// answer false.
bool constant_time_equal(ByteView a, ByteView b);

class SecretBytes final {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
  ~SecretBytes() { wipe(bytes_); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A copy of a text (a password, a key in hex); the caller wipes its own copy.
  static SecretBytes from_text(std::string_view text) { return SecretBytes(as_bytes(text)); }
  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  operator ByteView() const { return view(); }  // NOLINT: reads as bytes everywhere
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  // Shortens the buffer in place (no reallocation); the cut bytes are wiped.
  void truncate(std::size_t n);

 private:
  Bytes bytes_;
};

using KeyBytes = SecretBytes;

}  // namespace quillmar::crypto
