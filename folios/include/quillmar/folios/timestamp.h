#pragma once
// The back end's own stamp for folio rows and the notebook's folio view defaults: UTC text
// "2024-03-01T09:05:07.042Z" (milliseconds truncated, never a local offset).
// Thread safety: pure functions; now_utc_iso_millis reads the injectable process clock.

#include <cstdint>
#include <string>

namespace quillmar::folios {

// Unix milliseconds as stamp text; a negative count is written as the epoch. Years past
// 9999 keep all their digits.
std::string format_utc_iso_millis(std::int64_t unix_millis);

// The process clock (os::clock()) as stamp text.
std::string now_utc_iso_millis();

}  // namespace quillmar::folios
