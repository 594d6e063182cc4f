// Path keys, shard folder names and the lower-casing under them.
#include "quillmar/folders/path_keys.h"

#include <gtest/gtest.h>

#include "quillmar/folders/shard_dir_name.h"
#include "quillmar/folders/text_case.h"

namespace quillmar::folders {
namespace {

using namespace std::string_literals;

TEST(PathKeys, Examples) {
  struct Case {
    std::string input, key, win_key;
  };
  const Case cases[] = {
      {R"(D:\Vault\Work\)", "d:/vault/work", R"(d:\vault\work)"},
      {"D:/Vault/Work//", "d:/vault/work", R"(d:\vault\work)"},
      {"/", "", R"(\)"},
      {"//", "", R"(\\)"},
      {R"(\/\)", "", R"(\\\)"},
      {"", "", ""},
      {R"(\\?\D:\Ärger\)", "//?/d:/ärger", R"(\\?\d:\ärger)"},
      {"/Home/A/./B/../C", "/home/a/./b/../c", R"(\home\a\.\b\..\c)"},  // nothing else changes
      {"/x//Y/", "/x//y", R"(\x\\y)"},
      {"/ΟΔΟΣ/ΣΑ/", "/οδος/σα", R"(\οδος\σα)"},  // a final sigma ends a word only before a non-letter
      {"/İ", "/i\u0307", "\\i\u0307"},           // full mapping, root locale: two code points
      {"/A\xff"
       "B/",
       "/a\xff"
       "b",
       "\\a\xff"
       "b"},  // a byte that is not UTF-8 stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_key(c.input), c.key) << c.input;
    EXPECT_EQ(normalize_path_key_win(c.input), c.win_key) << c.input;
  }
}

TEST(TextCase, FullLowerCaseWithFinalSigma) {
  struct Case {
    std::string input, lower;
  };
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"}, {"ΣΑ", "σα"},       {"Σ", "σ"},       {"ΑΣ.txt", "ασ.txt"},  // "." lets the word go on
      {"ΑΣΑ", "ασα"},   {"ẞ", "ß"},         {"ǅ", "ǆ"},       {"İstanbul", "i\u0307stanbul"},
      {"ABC", "abc"},   {"a\0B"s, "a\0b"s}, {"\xc3", "\xc3"},  // a truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.input), c.lower) << c.input;
}

TEST(ShardDirName, Examples) {
  struct Case {
    std::string name, dir;
  };
  const Case cases[] = {
      {"", "__"},
      {"X", "x_"},
      {"9", "9_"},
      {"Ab.png", "ab"},
      {"A1.png", "a1"},
      {"ÄÖ.png", "äö"},
      {"ΑΣ.png", "ας"},  // the pair is lower-cased as one text
      {"Σ", "σ_"},
      {"İx", "i\u0307x"},  // the mapping may be longer than two characters
      {"İ", "i\u0307_"},
      {"日本語.txt", "日本"},
      {"\xff"
       "Ab",
       "\xff"
       "a"},  // an ill-formed byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(resource_shard_dir_name(c.name), c.dir) << c.name;
}

}  // namespace
}  // namespace quillmar::folders
