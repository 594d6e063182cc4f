#pragma once
// Small text helpers shared by the drive's listing and namespace. Pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::drive {

// The pieces of `text` split at `sep`, in order, empty pieces kept ("a//b" -> a, "", b).
std::vector<std::string_view> collect_path_segments(std::string_view text, char sep);
// The same without empty pieces.
std::vector<std::string_view> collect_nonempty_path_segments(std::string_view text, char sep);
// Only A to Z change.
std::string ascii_lower(std::string_view text);

}  // namespace quillmar::drive
