#pragma once
// The name of the two-character shard folder that holds a resource file.
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace quillmar::folders {

// Empty name -> "__"; a one-character name -> that character in lower case plus "_";
// longer names -> their first two characters, lower-cased as a pair (so context rules such
// as the Greek final sigma see both). Lower-casing can lengthen a character. Invalid UTF-8
// bytes each count as one character and pass through unchanged.
std::string resource_shard_dir_name(std::string_view file_name);

}  // namespace quillmar::folders
