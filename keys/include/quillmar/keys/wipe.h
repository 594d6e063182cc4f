#pragma once
// Overwriting key material before its memory goes back to the allocator. The writes go
// through OPENSSL_cleanse, which the compiler may not drop. Thread safety: free functions
// on caller-owned buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::keys {

void wipe_bytes(void* data, std::size_t n);
// Zeros the text over its whole capacity, then empties it.
void wipe_string(std::string& s);
void wipe_vector(std::vector<std::uint8_t>& v);
template <std::size_t N>
void wipe_array(std::array<std::uint8_t, N>& a) {
  wipe_bytes(a.data(), a.size());
}

// A byte buffer that wipes itself when it goes away. Move-only.
class SecretBytes final {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::vector<std::uint8_t> v) : bytes_(std::move(v)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe_vector(bytes_);
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe_vector(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void resize(std::size_t n) { bytes_.resize(n, 0); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A text that wipes itself when it goes away (passwords, key hex, display texts). Move-only.
class SecretText final {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : text_(std::move(s)) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { wipe_string(o.text_); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe_string(text_);
      text_ = std::move(o.text_);
      wipe_string(o.text_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_string(text_); }
  const std::string& str() const { return text_; }
  std::string& mutable_str() { return text_; }

 private:
  std::string text_;
};

}  // namespace quillmar::keys
