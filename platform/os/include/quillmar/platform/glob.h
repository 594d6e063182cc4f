#pragma once
// Shell wildcard patterns (fnmatch(3)). Pure function, thread-safe.

#include <string_view>

namespace quillmar::os {

// True when the whole `text` matches `pattern`: "*" is any run of characters (the empty run
// included), "?" one character, "[...]" one of a set, "\" quotes the next character. "/" and
// a leading "." are ordinary characters. False when either holds a NUL byte, which a C
// pattern could not see past.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillmar::os
