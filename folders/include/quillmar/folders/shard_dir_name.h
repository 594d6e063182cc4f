#pragma once
// The name of the two-character shard folder that holds a resource file.
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace quillmar::folders {

// "__" for an empty name; one character lower-cased followed by "_"; otherwise the first
// two characters lower-cased together (so a final-sigma rule can apply between them). A
// lower-case mapping may be longer than its character. A byte that is not well-formed
// UTF-8 counts as one character and is kept as it is.
std::string resource_shard_dir_name(std::string_view file_name);

}  // namespace quillmar::folders
