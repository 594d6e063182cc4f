#pragma once
// Small utilities of the notes database engine: the read-only SQLite URI of a file, removal
// of a file that may be missing, the wall clock in milliseconds and exact-size concatenation.
// Thread safety: pure functions (unix_time_millis reads the injectable clock).
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::db {

// "file://<escaped path>?mode=ro": letters, digits and "-./:_~" stay, every other byte
// becomes "%XX" (upper-case hex), so "?", "#", "%", "&" and spaces in folder names can
// never be read as URI syntax.
std::string readonly_uri(std::string_view path);

// Wall-clock Unix milliseconds; 0 before 1970.
std::int64_t unix_time_millis();

// Concatenation with the exact capacity of the parts, so a buffer holding a key statement
// can be wiped in full afterwards.
std::string concat_str_parts(std::string_view a, std::string_view b, std::string_view c);

}  // namespace quillmar::db
