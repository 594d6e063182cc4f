#include <gtest/gtest.h>

#include "quillmar/records/orderings.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar {
namespace {

TEST(Rfc3339, ReadsTimesWithFractionsAndOffsets) {
  struct Case {
    const char* text;
    std::int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00.250Z", 250},
      {"1970-01-02T00:00:00Z", 86400 * 1000},
      {"1970-01-01T00:00:00", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"1970-01-01T09:00:00+09:00", 0},
      {"1969-12-31T20:30:00-03:30", 0},
      {"2024-02-29T12:00:00Z", 1709208000000},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_to_ms(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.ms) << c.text;
  }
  for (const char* bad : {"", "1970-01-01T00:00:0", "1970-0a-01T00:00:00Z", "1970-01-01T00:00:00.Z",
                          "1970-01-01T00:00:00+0900", "1970-13-01T00:00:00Z", "1970-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339_to_ms(bad).ok()) << bad;
  }
}

TEST(ValueHelpers, PlainResults) {
  EXPECT_EQ(write_json_string_array({}), "[]");
  EXPECT_EQ(write_json_string_array({"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(write_optional_string(std::nullopt), "null");
  EXPECT_EQ(write_optional_i64(-5), "-5");
  EXPECT_EQ(parse_signed_int_slice("+7"), 7);
  EXPECT_EQ(parse_signed_int_slice("-"), std::nullopt);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(Orderings, SnapshotNames) {
  std::vector<std::string> names = {"notes-20240101T000000.db", "localsnap-20240101T000000.db", "readme.txt",
                                    "localsnap-20231231T235959.db", "Notes-20240101T000000.db", "notes-"};
  sort_snapshot_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "Notes-20240101T000000.db", "notes-",
                                             "localsnap-20231231T235959.db", "notes-20240101T000000.db",
                                             "localsnap-20240101T000000.db"}));
}

TEST(Orderings, DeepestFirstIsStable) {
  std::vector<std::string> paths = {"a", "x/y", "a/b/c", "a/b", "q/r"};
  sort_paths_deepest_first(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c", "x/y", "a/b", "q/r", "a"}));
}

}  // namespace
}  // namespace quillmar
