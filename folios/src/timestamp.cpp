/*
 * Formats Unix milliseconds as fixed-width UTC text, so stamps sort by time as plain strings.
 */
#include "quillmar/folios/timestamp.h"

#include <fmt/format.h>

#include "quillmar/platform/clock.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar::folios {

std::string format_utc_iso_millis(std::int64_t ms) {
  // Times before 1970 become the epoch, 1970-01-01T00:00:00.000Z.
  const UtcDateTime t = utc_from_unix_ms(ms < 0 ? 0 : ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

std::string now_utc_iso_millis() {
  const std::int64_t nanos = os::clock().wall_nanos();
  // Division drops the part below a millisecond.
  return format_utc_iso_millis(nanos < 0 ? 0 : nanos / 1000000);
}

}  // namespace quillmar::folios
