#pragma once
// html_to_preview: the plain-text summary (at most 120 characters) stored beside a note's
// HTML. Comment paragraphs and comment elements are dropped, tags become line feeds or
// spaces, character references are decoded once, whitespace is folded. Every pass is a
// forward scan, so the cost stays linear on unbalanced or hostile markup.
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace quillmar::notes {

std::string html_to_preview(std::string_view html);

}  // namespace quillmar::notes
