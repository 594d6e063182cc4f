/*
 * Splits path text at separators and looks for segments made only of dots. The pieces are views
 * into the caller's text, which must outlive them.
 */
#include "quillmar/drive/path_segments.h"

namespace quillmar::drive {

// There is one piece more than there are separators: "a//b" gives "a", "" and "b", and empty text
// gives one empty piece.
std::vector<std::string_view> collect_path_segments(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> collect_nonempty_path_segments(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view piece : collect_path_segments(text, sep)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Both slashes separate here. "..." counts just as "." and ".." do, while "a.." does not.
bool holds_dot_segment(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece.find_first_not_of('.') == std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quillmar::drive
