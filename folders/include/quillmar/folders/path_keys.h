#pragma once
// Text keys for maps that are keyed by folder path: two spellings that differ only in
// letter case, in the kind of separator or in trailing separators give the same key.
// A key is only ever compared, never opened, and never a reason to treat two real folders
// as one: on Linux the folders themselves compare exactly after canonicalisation.
// Thread safety: pure functions.
#include <string>
#include <string_view>

namespace quillmar::folders {

// Backslashes become "/", trailing "/" go (only separators give the empty key), then the
// text is lower-cased. ".", "..", doubled separators and prefixes stay.
std::string normalize_path_key(std::string_view path);

// Slashes become "\", trailing separators go unless nothing would be left, then the text
// is lower-cased.
std::string normalize_path_key_win(std::string_view path);

}  // namespace quillmar::folders
