// Strings whose characters needing care sit anywhere in long plain runs, which the reader
// and the writer pass in words: both must still stop at each of them.
#include <gtest/gtest.h>

#include "quillmar/records/json.h"

namespace quillmar::json {
namespace {

TEST(JsonText, SpecialCharactersAtEveryOffsetOfALongRun) {
  const std::string specials[] = {"\"",           "\\", "\n", "\x01", "\x1f",     "\xC3\xA9",
                                  "\xE2\x82\xAC", " ",  "~",  "\x7f", "\b\t\f\r", "\"\n  \"\\\x02\xC3\xA9\""};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(17, 'b');
      const std::string written = dump(Json(text));
      EXPECT_EQ(written, Json(text).dump()) << at;
      auto back = parse(written);
      ASSERT_TRUE(back.ok()) << at;
      EXPECT_EQ(back->get<std::string>(), text) << at;
    }
  }
  // A broken sequence is written as U+FFFD, the escapes around it as ever.
  EXPECT_EQ(dump(Json(std::string("a\"\xC3(\n\x01"))), "\"a\\\"\xEF\xBF\xBD(\\n\\u0001\"");
  // A raw control character or a broken sequence in a long run is still refused.
  for (const std::string& bad :
       {std::string(13, 'a') + "\x01" + "bbbbbbbbb", std::string(13, 'a') + "\xC3" + "bbbbbbbbb"}) {
    EXPECT_FALSE(parse("\"" + bad + "\"").ok());
  }
}

TEST(JsonText, TextDenseWithEscapesIsSizedExactly) {
  // Far more quotes and backslashes than one pass of byte counters holds, with control
  // bytes among them.
  std::string text;
  for (int i = 0; i < 9000; ++i) text += i % 7 == 0 ? "\x01\n" : "\"\\";
  EXPECT_EQ(dump(Json(text)), Json(text).dump());
}

}  // namespace
}  // namespace quillmar::json
