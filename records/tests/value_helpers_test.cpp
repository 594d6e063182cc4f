/*
 * Checks the conversions between calendar dates, RFC 3339 text and Unix milliseconds, then the
 * small JSON value writers and two sort orders. The time tests support each other: 29 February
 * 2024 is day 19782 in the date table, and the same day appears as milliseconds in the reading and
 * the splitting test. The sorts change their list in place, so those tests compare the whole list
 * afterwards. The tests share no state and can run in any order.
 */
#include "quillmar/records/value_helpers.h"

#include <gtest/gtest.h>

#include <tuple>

#include "quillmar/records/orderings.h"

namespace quillmar {
namespace {

// A time without an offset is read as UTC, and digits past the millisecond do not count. The
// offset is subtracted: 20:30 at -03:30 is 24:00 UTC, the start of 1970, hence 0.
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
    // The assertion leaves the test on failure, so the result is dereferenced only when it holds a
    // value.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.ms) << c.text;
  }
  // Month 13 is refused here although days_from_civil carries it into the next year, so the reader
  // must check ranges before it counts days.
  for (const char* bad : {"", "1970-01-01T00:00:0", "1970-0a-01T00:00:00Z", "1970-01-01T00:00:00.Z",
                          "1970-01-01T00:00:00+0900", "1970-13-01T00:00:00Z", "1970-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339_to_ms(bad).ok()) << bad;
  }
}

TEST(Calendar, DaysFromCivilDates) {
  const struct {
    std::int64_t year, month, day, days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},   {2000, 2, 29, 11016},   // 2000 is a leap year (divisible by 400)
      {2000, 3, 1, 11017},  {1900, 3, 1, -25508}, {1900, 2, 28, -25509},  // 1900 is not (divisible by 100)
      {2024, 1, 1, 19723},  {2024, 2, 29, 19782}, {2023, 3, 1, 19417},
      {1, 1, 1, -719162},   {2024, 13, 1, 20089}, {2025, 1, 1, 20089},  // month 13 carries into the next year
      {2024, 0, 1, 19692},  {2023, 12, 1, 19692}, {2024, 3, 0, 19782},  // day 0 is the day before the 1st
      {2023, 2, 29, 19417},  // no 29 February in 2023: the day carries into March
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  }
}

// Times before 1970 must round down to the earlier day: -1 is day -1 plus 86399999 ms, or
// 23:59:59.999. Division that rounds toward zero would give day 0 and a negative time.
TEST(Calendar, UtcFromUnixMillis) {
  const struct {
    std::int64_t ms;
    UtcDateTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59, 999}},
      {951782400000, {2000, 2, 29, 0, 0, 0, 0}},
      {1709251199999, {2024, 2, 29, 23, 59, 59, 999}},
      {1709251200000, {2024, 3, 1, 0, 0, 0, 0}},
      {-2203891200000, {1900, 3, 1, 0, 0, 0, 0}},
      {253402300799123, {9999, 12, 31, 23, 59, 59, 123}},
  };
  for (const auto& c : cases) {
    const UtcDateTime t = utc_from_unix_ms(c.ms);
    EXPECT_EQ(
        std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond),
        std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second, c.want.millisecond))
        << c.ms;
  }
}

TEST(ValueHelpers, PlainResults) {
  EXPECT_EQ(write_json_string_array({}), "[]");
  EXPECT_EQ(write_json_string_array({"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(write_optional_string(std::nullopt), "null");
  EXPECT_EQ(write_optional_i64(-5), "-5");
}

TEST(Orderings, SnapshotNames) {
  // Names without a known prefix come first, and the prefix is case-sensitive, so "Notes-" is
  // among them. The rest go by the stamp after the prefix, not by the prefix itself; the two names
  // stamped 20240101T000000 keep their input order.
  std::vector<std::string> names = {"notes-20240101T000000.db",     "localsnap-20240101T000000.db", "readme.txt",
                                    "localsnap-20231231T235959.db", "Notes-20240101T000000.db",     "notes-"};
  sort_snapshot_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "Notes-20240101T000000.db", "notes-",
                                             "localsnap-20231231T235959.db", "notes-20240101T000000.db",
                                             "localsnap-20240101T000000.db"}));
}

// More path parts come first, so a path precedes the folders above it: "a/b/c", then "a/b", then
// "a". The three paths of two parts stay in input order rather than being sorted by name.
TEST(Orderings, DeepestFirstIsStable) {
  std::vector<std::string> paths = {"a", "x/y", "a/b/c", "a/b", "q/r"};
  sort_paths_deepest_first(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c", "x/y", "a/b", "q/r", "a"}));
}

}  // namespace
}  // namespace quillmar
