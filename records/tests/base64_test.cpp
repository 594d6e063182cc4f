/*
 * Pins base64 encoding and decoding: known pairs in both directions, the exact error for each kind
 * of malformed text, and round trips over longer input. The decoding checks go through
 * decoded_text, which turns a result or its error into one string to compare.
 */
#include "quillmar/records/base64.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Builds the string from a range, so zero bytes in the decoded data survive.
std::string decoded_text(std::string_view text) {
  auto r = decode_base64(text);
  if (!r.ok()) return "err:" + r.status().message();
  return std::string(r->begin(), r->end());
}

// The lengths cover no padding, one "=" and two; the last case produces both "+" and "/".
TEST(Base64, WritesPaddedStandardText) {
  const struct {
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text) << c.text;
    EXPECT_EQ(decoded_text(c.text), c.bytes) << c.text;
  }
}

// Length is judged before symbols: the newline case has 9 characters and reports its length, while
// the space case has 8 and reports the offset. In "Zm9vYh==" the "h" leaves a set bit beyond the
// last whole byte, so a second spelling of "foob" is refused.
TEST(Base64, ReadsOnlyTheCanonicalText) {
  const struct {
    const char* text;
    const char* answer;
  } cases[] = {
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYg", "err:invalid length 6"},              // padding left out
      {"Zm9vYg=", "err:invalid length 7"},             // one "=" short
      {"Zm9vYg===", "err:invalid length 9"},           // one "=" too many
      {"Zm=vYg==", "err:invalid symbol at offset 2"},  // "=" before the last quad
      {"Zg=a", "err:invalid symbol at offset 3"},      // a symbol after "="
      {"Z===", "err:invalid symbol at offset 1"},      // "=" in the second place
      {"Zm9vYh==", "err:invalid last symbol at offset 5"},
      {"Zm9=", "err:invalid last symbol at offset 2"},
      {"Zm9v\nYg==", "err:invalid length 9"},
      {"Zm9v Yg=", "err:invalid symbol at offset 4"},
      {"Zm9-", "err:invalid symbol at offset 3"},  // the URL-safe alphabet is not standard
      {"Zm9_", "err:invalid symbol at offset 3"},
      {"a$==", "err:invalid symbol at offset 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.text), c.answer) << c.text;
}

TEST(Base64, LongTextsRoundTripAndABadSymbolIsFoundWhereItIs) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 131 + i / 7);
  // 299, 300 and 301 leave remainders 2, 0 and 1 when divided by 3, so each padding form is also
  // tried after many full groups.
  for (std::size_t n : {1u, 2u, 3u, 299u, 300u, 301u, 3000u}) {
    const std::string text = encode_base64(std::string_view(bytes).substr(0, n));
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decoded_text(text), bytes.substr(0, n)) << n;
  }
  std::string text = encode_base64(bytes);
  text[1001] = '*';
  EXPECT_EQ(decoded_text(text), "err:invalid symbol at offset 1001");
  // Offset 1001 is the second place of a quad far from the end, where "=" is as wrong as "*".
  text[1001] = '=';
  EXPECT_EQ(decoded_text(text), "err:invalid symbol at offset 1001");
}

}  // namespace
}  // namespace quillmar
