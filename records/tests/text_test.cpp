// The shared text helpers at their edges: empty text, the root, trailing slashes, a number
// one past its limit, bytes outside ASCII and bytes that are not UTF-8.
#include "quillmar/records/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::records {
namespace {

// Case folding works on bytes and must leave every byte outside A to Z as it is, so UTF-8 text
// passes through unharmed.
TEST(Text, AsciiLowerChangesOnlyAToZ) {
  EXPECT_TRUE(is_ascii(""));
  // The explicit length keeps the NUL in the text; built from the bare literal, the string would
  // end before it and be empty. 7F is the last ASCII byte.
  EXPECT_TRUE(is_ascii(std::string("\0\x7f", 2)));
  EXPECT_FALSE(is_ascii("a\x80"));
  EXPECT_FALSE(is_ascii("\xC3\xA9"));
  EXPECT_EQ(ascii_lower(""), "");
  // The signs @ [ ` { sit directly beside the two letter ranges. Setting bit 0x20 without a range
  // check would turn @ into ` and [ into {.
  EXPECT_EQ(ascii_lower("AZaz09@[`{"), "azaz09@[`{");
  // Capital A with grave (C3 80) and the Kelvin sign keep their bytes.
  EXPECT_EQ(ascii_lower("\xC3\x80X\xE2\x84\xAA"), "\xC3\x80x\xE2\x84\xAA");
  EXPECT_TRUE(ascii_equal_ignoring_case("Content-Type", "content-TYPE"));
  // These are the capital and small a with grave, whose second bytes differ only in bit 0x20, just
  // as ASCII letters do; they must still count as different.
  EXPECT_FALSE(ascii_equal_ignoring_case("\xC3\x80", "\xC3\xA0"));
  EXPECT_FALSE(ascii_equal_ignoring_case("ab", "abc"));
  EXPECT_TRUE(ascii_equal_ignoring_case("", ""));
}

// An empty text has no digits and is refused, so a caller need not check for emptiness first.
// Signs and spaces are refused too.
TEST(Text, Digits) {
  struct Case {
    std::string text;
    bool digits;
  };
  for (const Case& c : {Case{"", false}, Case{"0", true}, Case{"0123456789", true}, Case{"12a", false},
                        Case{"+1", false}, Case{" 1", false}, Case{"\xD9\xA1", false}}) {
    EXPECT_EQ(all_ascii_digits(c.text), c.digits) << c.text;
  }
}

// One leading sign is allowed, and at least one digit must follow it. Leading zeros are accepted,
// so different texts can give the same number.
TEST(Text, SignedDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1a", std::nullopt},
      {"+7", 7},
      {"-12", -12},
      {"05", 5},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"9223372036854775808", std::nullopt},   // one past the limit
      {"-9223372036854775808", std::nullopt},  // the magnitude is limited the same way
      {"99999999999999999999", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.want) << c.text;
}

// Unlike the signed reader, this one takes no sign at all, not even a plus. The limit is inclusive
// and chosen by the caller.
TEST(Text, UnsignedDecimal) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The limit applies to the value, not to the number of digits: 00004294967295 has 14 digits and
  // still fits UINT32_MAX. Overflow must be noticed before it wraps, since 18446744073709551616 is
  // 2^64 and would come out as 0 in 64 bits.
  const Case cases[] = {
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"0", UINT64_MAX, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"00004294967295", UINT32_MAX, UINT32_MAX},
      {"5", 3, std::nullopt},
      {"3", 3, 3u},
      {"0", 0, 0u},
      {"1", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << c.text;
}

TEST(Text, Hex) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(encode_hex(bytes), "0001abff");
  // A byte from 80 up is negative where char is signed, so it has to be read as unsigned to give
  // the two digits 80.
  EXPECT_EQ(encode_hex(std::string_view("\x7f\x80", 2)), "7f80");
  EXPECT_EQ(encode_hex(std::string_view()), "");
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::uint8_t> want;
  };
  for (const Case& c : {Case{"", true, {}}, Case{"0001ABff", true, bytes}, Case{"0g", false, {}}, Case{"g0", false, {}},
                        Case{"\xC3\xA9", false, {}}, Case{"0 ", false, {}}}) {
    // The decoder writes through a bare pointer, so the caller must provide one byte for every two
    // digits beforehand.
    std::vector<std::uint8_t> out(c.text.size() / 2);
    EXPECT_EQ(decode_hex_into(c.text, out.data()), c.ok) << c.text;
    // After a refusal only the return value is checked; the buffer's content is left open and must
    // not be relied on.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
  // The counter is an int because a char could not count to 256. All byte values are tried,
  // including the negative ones of a signed char.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const int want = (c >= '0' && c <= '9')   ? c - '0'
                     : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                              : -1;
    EXPECT_EQ(hex_digit_value(ch), want) << c;
    EXPECT_EQ(is_lower_hex(std::string(1, ch)), (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  // Empty text passes here, while all_ascii_digits refuses it; a caller that needs at least one
  // digit must check for that itself.
  EXPECT_TRUE(is_lower_hex(""));
}

// The caller supplies the start and the length of the character. For E2 82 AC with length 3 the
// payload bits are 2, 02 and 2C, which join to 2000 + 80 + 2C = 20AC.
TEST(Text, CodePointOfEachLength) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t len;
    char32_t want;
  };
  const Case cases[] = {
      {"A", 0, 1, 0x41},
      {"x\xC3\xA9", 1, 2, 0xE9},             // é, after another character
      {"\xDF\xBF", 0, 2, 0x7FF},             // the last two-byte one
      {"\xE2\x82\xAC", 0, 3, 0x20AC},        // €
      {"\xEF\xBF\xBD", 0, 3, 0xFFFD},        // the replacement character
      {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},   // an emoji
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},  // the last code point
      {"\xC2\x85", 0, 2, 0x85},              // next line, encoded
      {"\x85", 0, 1, 0x85},                  // a lone byte read as one: its own value
  };
  for (const Case& c : cases) EXPECT_EQ(code_point_at(c.text, c.at, c.len), c.want) << c.text;
}

TEST(Text, WhiteSpaceProperty) {
  // Both ends and the middle of the run 2000 to 200A are listed, so a range that is one short at
  // either end fails.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  // Neighbours and look-alikes that are not White_Space (the zero-width space among them).
  const char32_t others[] = {0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x2027, 0x202A, 0x3001, 0xFEFF};
  for (char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Text, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Trimming from the back must find whole characters: in the last case C2 85 goes, but the stray
  // 80 80 before it stays. A lone 85 has the value of next line in code_point_at, yet is kept
  // here, so the value alone cannot decide. Some literals are split because a hex escape would
  // swallow a following letter a to f as another digit.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80"
       "a b\xC2\x85",
       "a b"},                                         // ideographic space, next line
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\x8A", "x"},  // line and paragraph separators, hair space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space stays
      {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},
      {"\x85x\xA0", "\x85x\xA0"},  // lone continuation bytes are no space
      {"\xC2", "\xC2"},            // a cut sequence stays
      {"a\xE3\x80", "a\xE3\x80"},
      {"\xE2\x80\x80\xE2\x80", "\xE2\x80"},  // the front space goes, the cut tail stays
      {"x\x80\x80\xC2\x85", "x\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.want) << c.text;
}

// The name is judged up to its first dot, with spaces before that dot dropped and case ignored:
// "con .txt" counts as con. A leading space or an empty stem makes it an ordinary name, and COM
// and LPT need exactly one ASCII digit, where 0 does not count.
TEST(Text, DeviceNames) {
  struct Case {
    std::string name;
    bool device;
  };
  const Case cases[] = {
      {"", false},        {"CON", true},     {"con", true},    {"Con.txt", true},     {"con .txt", true},
      {"con  ", true},    {"aux.a.b", true}, {"NUL", true},    {"prn", true},         {"COM1", true},
      {"lpt9.log", true}, {"COM0", false},   {"COM10", false}, {"LPT", false},        {"CONSOLE", false},
      {" con", false},    {"con_", false},   {".con", false},  {"c\xC3\xB3n", false}, {"COM\xC2\xB9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_device_name(c.name), c.device) << c.name;
}

// The three rules part ways on trailing slashes and on paths with no parent. For "/a/b//",
// parent_of ignores the slashes and gives "/a", while parent_of_as_written cuts at the last slash
// and gives "/a/b/". The parent of "/" is "/" again, so a loop that climbs with parent_of must
// stop by itself; parent_if_any ends it with nullopt.
TEST(Text, ParentRules) {
  struct Case {
    std::string path;
    std::string parent;                 // parent_of
    std::string as_written;             // parent_of_as_written
    std::optional<std::string> if_any;  // parent_if_any
  };
  const Case cases[] = {
      {"", "", "", std::nullopt},
      {"/", "/", "/", std::nullopt},
      {"//", "/", "/", std::nullopt},
      {"name", "", "", std::nullopt},
      {"name/", "", "name", std::nullopt},
      {"/a", "/", "/", "/"},
      {"/a/", "/", "/a", "/"},
      {"/a/b", "/a", "/a", "/a"},
      {"/a/b//", "/a", "/a/b/", "/a"},
      {"a/b", "a", "a", "a"},
      {"/\xC3\xA9t\xC3\xA9/x", "/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(parent_of_as_written(c.path), c.as_written) << c.path;
    EXPECT_EQ(parent_if_any(c.path), c.if_any) << c.path;
  }
}

}  // namespace
}  // namespace quillmar::records
