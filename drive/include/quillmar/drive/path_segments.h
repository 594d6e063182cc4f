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
// Whether a piece of `text` between "/" and "\\" separators is made of dots alone ("." and
// ".." as well as "..."): such a name would climb out of its folder where it is read as a
// path, so the drive never takes it nor hands it on.
bool holds_dot_segment(std::string_view text);

}  // namespace quillmar::drive
