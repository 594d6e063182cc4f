#pragma once
// Small conversions shared by several subsystems: RFC 3339 times, civil-day arithmetic,
// the JSON forms of plain-value command results. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar {

// Days from 1970-01-01 to the given proleptic Gregorian date (years -32767 to 32767). A
// month or day out of range carries over: month 13 is January of the next year, day 0 the
// last day of the month before.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The UTC calendar date and time of a count of Unix milliseconds.
struct UtcDateTime {
  std::int64_t year;
  unsigned month;   // 1 to 12
  unsigned day;     // 1 to 31
  unsigned hour;    // 0 to 23
  unsigned minute;  // 0 to 59
  unsigned second;  // 0 to 59
  unsigned millisecond;
};
UtcDateTime utc_from_unix_ms(std::int64_t ms);

// "YYYY-MM-DDTHH:MM:SS[.fff...][Z|+HH:MM|-HH:MM]" to Unix milliseconds. The fraction may
// have any number of digits (".5" is 500 ms, digits past the third are dropped); a
// numeric offset is applied; a text without a zone is UTC. An unreadable text is an
// InvalidArgument error, never the current time.
Result<std::int64_t> parse_rfc3339_to_ms(std::string_view text);

// The compact JSON array of the texts, in order; "[]" when empty.
std::string write_json_string_array(const std::vector<std::string>& items);

// JSON text of an optional string result: the string, or null.
std::string write_optional_string(const std::optional<std::string>& value);
// JSON text of an optional integer result.
std::string write_optional_i64(const std::optional<std::int64_t>& value);

// Unix milliseconds of a wall clock reading in nanoseconds, 0 when before 1970.
std::int64_t unix_millis_from_nanos(std::int64_t nanos);

}  // namespace quillmar
