// Strict UTF-8: the first fault of a text, its wording, and the lossy form, over the
// classes of broken input a decoder must tell apart.
#include "quillmar/records/utf8.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <random>

namespace quillmar::records {
namespace {

struct FaultCase {
  const char* what;
  std::string bytes;
  std::string fault;  // empty: valid
  std::string lossy;
};

const FaultCase kFaultCases[] = {
    {"empty", "", "", ""},
    {"ascii and every width", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xEF\xBF\xBD"},
    {"byte that never leads",
     "\xFF"
     "a",
     "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD"
     "a"},
    {"overlong two bytes", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"lone lead at the end", "\xC3", "incomplete utf-8 byte sequence from index 0", "\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1",
     "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"broken after two good bytes",
     "\xF0\x9F"
     "A",
     "invalid utf-8 sequence of 2 bytes from index 0",
     "\xEF\xBF\xBD"
     "A"},
    {"broken after three good bytes",
     "\xE2\x82\xAC\xF0\x9F\x98"
     "A",
     "invalid utf-8 sequence of 3 bytes from index 3",
     "\xE2\x82\xAC\xEF\xBF\xBD"
     "A"},
    {"text ends inside a sequence", "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xEF\xBF\xBD"},
    {"NUL is a character", std::string("a\0b", 3), "", std::string("a\0b", 3)},
    {"fault after whole words of ASCII",
     "0123456789abcdef\xC3\xA9"
     "01234567\x80",
     "invalid utf-8 sequence of 1 bytes from index 26",
     "0123456789abcdef\xC3\xA9"
     "01234567\xEF\xBF\xBD"},
    {"fault inside the last word", "0123456\xFF", "invalid utf-8 sequence of 1 bytes from index 7",
     "0123456\xEF\xBF\xBD"},
};

TEST(Utf8, FirstFaultAndLossyForm) {
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.what);
    auto fault = find_utf8_fault(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.fault.empty());
    EXPECT_EQ(fault ? describe_utf8_fault(*fault) : "", c.fault);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy);
  }
}

// The word-at-a-time scan agrees with the library's own validator on texts that mix ASCII
// runs of every length with the bytes that lead, continue or break sequences.
TEST(Utf8, AgreesWithTheLibraryValidator) {
  const unsigned char kBytes[] = {'a',  'z',  0x00, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0,
                                  0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      text.append(rng() % 12, 'x');
      for (unsigned k = rng() % 4; k > 0; --k) text += static_cast<char>(kBytes[rng() % sizeof kBytes]);
    }
    const auto bad = utf8::find_invalid(text.begin(), text.end());
    const auto fault = find_utf8_fault(text);
    ASSERT_EQ(fault.has_value(), bad != text.end()) << testing::PrintToString(text);
    if (fault) {
      EXPECT_EQ(fault->index, static_cast<std::size_t>(bad - text.begin()));
    }
    EXPECT_EQ(is_valid_utf8(text), !fault.has_value());
  }
}

// Long runs of ASCII are passed in words: a fault is found at every position among them.
TEST(Utf8, FaultsAmidLongAsciiRuns) {
  for (const auto& c : kFaultCases) {
    for (std::size_t before : {0u, 7u, 8u, 9u, 16u, 23u}) {
      const std::string text = std::string(before, 'a') + c.bytes + std::string(before % 5 + 8, 'z');
      // A text that ends inside a sequence is broken by what follows it too.
      EXPECT_EQ(is_valid_utf8(text), c.fault.empty()) << c.what << " after " << before;
    }
  }
}

TEST(Utf8, CharLengthAtAPosition) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xE0\x80\x80\xE2\x82";
  const std::size_t expected[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i <= text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utf8_char_length(text, i), expected[i]);
  }
}

}  // namespace
}  // namespace quillmar::records
