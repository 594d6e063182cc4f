// Strings whose characters needing care sit anywhere in long plain runs, which the reader
// and the writer pass in words: both must still stop at each of them. And the writer
// against nlohmann's own dump() over values of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

// The compact writer stands in for nlohmann's dump() (it is several times faster): for
// every valid value it writes the same bytes.
TEST(JsonText, WriterGivesTheBytesOfNlohmannDump) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      std::uint64_t{1} << 53,
      0.0,
      -0.0,
      0.1,
      1.5,
      3.0,
      -2.5e-7,
      1e21,
      1e300,
      1e-300,
      5e-324,
      std::numeric_limits<double>::max(),
      9007199254740993.0,
      123456789012345678.0,
      inf,
      -inf,
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "plain",
      "\"\\/\b\f\n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\xEF\xBB\xBF",
      Json::array(),
      Json::object(),
      Json::array({1, "two", nullptr, Json::array({Json::object()}), -3.25}),
      Json::object(
          {{"b", 1}, {"a", Json::array({true, false})}, {"\"k\\\n", "v"}, {"\xC3\xA9", 18446744073709551615u}}),
      Json::parse(R"({"nested":{"deeper":[{"x":[1e-5,2e22,-0.0]}]},"z":""})"),
  };
  for (const Json& v : values) EXPECT_EQ(dump(v), v.dump()) << v.dump();
}

}  // namespace
}  // namespace quillmar::json
