/*
 * Converts between RFC 3339 text, calendar fields and Unix milliseconds, and writes small JSON
 * fragments. Parsing checks the fixed-width date and time first, then the optional fraction and
 * offset, and only then computes days through days_from_civil. utc_from_unix_ms goes the other way
 * and always answers in UTC.
 */
#include "quillmar/records/value_helpers.h"

#include <chrono>

#include "quillmar/records/json.h"
#include "quillmar/records/text.h"

namespace quillmar {

// Returns days since 1970-01-01, negative before it. Month 13 becomes January of the next year,
// and day 0 the last day of the month before.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  using namespace std::chrono;
  // Adding the month and day as durations lets an out-of-range field carry over.
  const year_month ym = year(static_cast<int>(y)) / January + months(static_cast<int>(m - 1));
  return (sys_days(ym / 1) + days(d - 1)).time_since_epoch().count();
}

UtcDateTime utc_from_unix_ms(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds towards the past, which keeps the time of day non-negative: -1 ms falls on
  // 1969-12-31 at 23:59:59.999 instead of on day 0.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(t - day);
  return UtcDateTime{static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(time.hours().count()),
                     static_cast<unsigned>(time.minutes().count()),
                     static_cast<unsigned>(time.seconds().count()),
                     static_cast<unsigned>(time.subseconds().count())};
}

namespace {
std::optional<std::int64_t> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  // parse_signed_decimal alone would accept a sign, so "+5" could pass as a two-digit field.
  if (!records::all_ascii_digits(s.substr(at, n))) return std::nullopt;
  return records::parse_signed_decimal(s.substr(at, n));
}
}  // namespace

Result<std::int64_t> parse_rfc3339_to_ms(std::string_view s) {
  auto bad = [&] { return Status::InvalidArgument("invalid RFC 3339 time"); };
  // The shortest accepted form, "YYYY-MM-DDTHH:MM:SS", has 19 characters, so the fixed indexes
  // below stay in range.
  if (s.size() < 19) return bad();
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  // The day is checked against 31 whatever the month, and second 60 is let through; the arithmetic
  // below carries both over, so 23:59:60 becomes midnight of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return bad();
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - begin;
    if (n == 0) return bad();
    // First three digits, padded: ".5" is 500 ms, ".123456" is 123 ms.
    for (std::size_t k = 0; k < 3; ++k) millis = millis * 10 + (k < n ? s[begin + k] - '0' : 0);
  }
  // Stays 0 for "Z" and also when the text ends without an offset, which is therefore read as UTC.
  std::int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    auto oh = digits(s, i + 1, 2);
    if (!oh || i + 3 >= s.size() || s[i + 3] != ':') return bad();
    auto om = digits(s, i + 4, 2);
    if (!om || *oh > 23 || *om > 59) return bad();
    offset_min = sign * (*oh * 60 + *om);
    i += 6;
  }
  // Anything left after the offset makes the whole text invalid.
  if (i != s.size()) return bad();
  std::int64_t days = days_from_civil(*year, *month, *day);
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00 UTC.
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
  return secs * 1000 + millis;
}

std::string write_json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
  return out;
}

// An absent value becomes a bare null, while the string "null" is written quoted, so a reader can
// tell them apart.
std::string write_optional_string(const std::optional<std::string>& value) {
  if (!value) return "null";
  std::string out;
  json::write_string(out, *value);
  return out;
}

std::string write_optional_i64(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// Times before 1970 become 0; others drop the partial millisecond, so 1999999 ns is 1 ms.
std::int64_t unix_millis_from_nanos(std::int64_t nanos) { return nanos < 0 ? 0 : nanos / 1000000; }

}  // namespace quillmar
