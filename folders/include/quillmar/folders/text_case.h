#pragma once
// Full Unicode lower-casing, the one used for every text key derived from a file or folder
// name (path keys, shard folder names, file kinds). Thread safety: a pure function.
#include <string>
#include <string_view>

namespace quillmar::folders {

// The full lower-case mapping of the root locale, context rules included (a capital sigma
// at the end of a word becomes the final small sigma); a mapping may lengthen the text.
// Bytes that are not well-formed UTF-8 (Linux names may hold any byte) are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace quillmar::folders
