#include "quillmar/folios/timestamp.h"

#include <fmt/format.h>

#include "quillmar/platform/clock.h"

namespace quillmar::folios {

std::string format_utc_iso_millis(std::int64_t ms) {
  if (ms < 0) ms = 0;
  const std::int64_t milli = ms % 1000;
  const std::int64_t days = ms / 86400000;
  const std::int64_t sod = (ms / 1000) % 86400;
  const std::int64_t hour = sod / 3600;
  const std::int64_t minute = (sod % 3600) / 60;
  const std::int64_t second = sod % 60;
  // Civil date from a day count, by 400-year eras whose years begin on 1 March.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, hour, minute, second, milli);
}

std::string now_utc_iso_millis() {
  const std::int64_t nanos = os::clock().wall_nanos();
  return format_utc_iso_millis(nanos < 0 ? 0 : nanos / 1000000);
}

}  // namespace quillmar::folios
