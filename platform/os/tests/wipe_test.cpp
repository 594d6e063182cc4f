#include "quillmar/platform/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::os {
namespace {

TEST(Wipe, ErasingTheFrontZeroesTheBytesLeftBehind) {
  std::string s = "secret-password\nnext";
  const std::size_t old_size = s.size();
  erase_front_wiped(s, 16);
  EXPECT_EQ(s, "next");
  // The bytes past the new end (still inside the buffer) held the tail of the old text.
  for (std::size_t i = s.size(); i < old_size; ++i) EXPECT_EQ(s.data()[i], '\0') << i;
  erase_front_wiped(s, 99);
  EXPECT_EQ(s, "");
}

TEST(Wipe, AppendKeepsTheTextAcrossGrowth) {
  std::string s;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "piece" + std::to_string(i);
    append_wiped(s, piece);
    expected += piece;
  }
  EXPECT_EQ(s, expected);
  wipe_string(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace quillmar::os
