#include "quillmar/platform/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quillmar::os {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Growing far past the first mapping, in steps, and shrinking again keeps the bytes below
// the smaller capacity each time; capacities are whole pages.
TEST(PageBuffer, KeepsItsBytesAcrossGrowthAndShrinking) {
  PageBuffer buf;
  EXPECT_EQ(buf.data(), nullptr);
  const std::string bytes = pattern(3 << 20);
  struct Step {
    std::size_t capacity;
    std::size_t kept;  // bytes that must still be there
  };
  buf.resize(1000);
  EXPECT_GE(buf.capacity(), 1000u);
  EXPECT_EQ(buf.capacity() % 4096, 0u);
  std::memcpy(buf.data(), bytes.data(), 1000);
  for (const Step& step : {Step{1 << 20, 1000}, Step{8 << 20, 1000}, Step{4 << 20, 1000}}) {
    buf.resize(step.capacity);
    ASSERT_EQ(buf.capacity(), step.capacity);
    EXPECT_EQ(std::string(buf.data(), step.kept), bytes.substr(0, step.kept));
  }
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  buf.resize(64 << 20);
  EXPECT_EQ(std::string(buf.data(), bytes.size()), bytes);
  buf.resize(2 << 20);
  EXPECT_EQ(std::string(buf.data(), 2 << 20), bytes.substr(0, 2 << 20));
  buf.resize(0);
  EXPECT_EQ(buf.data(), nullptr);
  EXPECT_EQ(buf.capacity(), 0u);
}

}  // namespace
}  // namespace quillmar::os
