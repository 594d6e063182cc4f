#include "quillmar/folios/timestamp.h"

#include <gtest/gtest.h>

#include "quillmar/platform/clock.h"

namespace quillmar::folios {
namespace {

TEST(FolioTimestamp, CivilDatesAndEdges) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1709283907042, "2024-03-01T09:05:07.042Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {1709164800000, "2024-02-29T00:00:00.000Z"},  // leap day of a year divisible by 4
      {951782400000, "2000-02-29T00:00:00.000Z"},   // century divisible by 400
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // the day after 28 February 2100
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},  // past 9999 the year keeps its digits
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_iso_millis(c.ms), c.text) << c.ms;
}

TEST(FolioTimestamp, ReadsTheProcessClockTruncatingBelowAMillisecond) {
  os::ManualClock clock(1709283907042LL * 1000000 + 999999);
  os::set_clock(&clock);
  EXPECT_EQ(now_utc_iso_millis(), "2024-03-01T09:05:07.042Z");
  clock.set_wall_nanos(-5);
  EXPECT_EQ(now_utc_iso_millis(), "1970-01-01T00:00:00.000Z");
  os::set_clock(nullptr);
}

}  // namespace
}  // namespace quillmar::folios
