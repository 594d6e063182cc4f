/*
 * Runs a table of patterns and texts through glob_match, which must match the whole text and not a
 * part of it. A star may match nothing, a slash or a leading dot; a backslash makes the next
 * character literal.
 */
#include "quillmar/platform/glob.h"

#include <gtest/gtest.h>

namespace quillmar::os {
namespace {

using namespace std::string_view_literals;

TEST(GlobMatch, WholeTextAgainstThePattern) {
  // The sv suffix keeps the full length, so a NUL and what follows it count: neither side may be
  // cut there to make a match.
  const struct {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"note-*", "note-42", true},
      {"note-*", "note-", true},
      {"note-*", "notes", false},
      {"note-*", "main", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"compact-*", "compact-a/b", true},  // "/" is ordinary
      {"*", ".hidden", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"n?te", "note", true},
      {"n?te", "nte", false},
      {"[mn]ain", "nain", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"", "", true},
      {"main", "main\0x"sv, false},
      {"main\0x"sv, "main", false},
      {"note-*", "note-\0"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace quillmar::os
