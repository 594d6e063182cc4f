/*
 * Runs percent-encoding and both decoders over tables of exact inputs and outputs; strict and
 * lenient decoding share rows, so they must agree wherever every escape is well formed.
 */
#include "quillmar/platform/percent.h"

#include <gtest/gtest.h>

namespace quillmar::os {
namespace {

using namespace std::string_literals;

TEST(PercentEncode, EscapesEveryByteOutsideTheUnreservedSetAndKeep) {
  const struct {
    // A row holding a zero byte needs the `s` suffix: a plain literal would stop at it.
    std::string bytes;
    std::string keep;
    std::string text;
  } cases[] = {
      {"/a b/c:d", "/", "/a%20b/c%3Ad"},  {"/a b/c:d", "/:", "/a%20b/c:d"},
      {"AZaz09-._~", "", "AZaz09-._~"},   {"a\\b\xc3\xa9%#?&+", "/", "a%5Cb%C3%A9%25%23%3F%26%2B"},
      {"\x00\x7f\xff"s, "", "%00%7F%FF"}, {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.bytes, c.keep), c.text) << c.text;
}

TEST(PercentDecode, StrictRefusesAMalformedEscapeAndLenientKeepsIt) {
  const struct {
    std::string_view text;
    std::optional<std::string> strict;
    // A "%" without two hex digits stays and reading resumes at the next byte, so "%%41" gives
    // "%A".
    std::string lenient;
  } cases[] = {
      {"a%20b", "a b", "a b"},
      {"%e3%81%82", "\xe3\x81\x82", "\xe3\x81\x82"},
      {"%00x", "\0x"s, "\0x"s},
      {"a+b", "a+b", "a+b"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%4g%41", std::nullopt, "%4gA"},
      {"%%41", std::nullopt, "%A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.strict) << c.text;
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
  }
  // Only a literal "+" turns into a blank; the one decoded from "%2B" must survive.
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace quillmar::os
