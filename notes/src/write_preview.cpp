#include "quillmar/notes/write_preview.h"

#include <utf8.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::notes {
namespace {

using Text = std::u32string;

constexpr std::size_t kMaxPreview = 120;
constexpr std::size_t kReferenceWindow = 10;
constexpr std::size_t kMaxLineFeeds = 2;
// The first part of a long body the preview is read from, growing fourfold until it suffices.
constexpr std::size_t kPrefixBytes = 2048;

// Invalid UTF-8 becomes U+FFFD so a damaged row still yields a preview.
Text decode(std::string_view s) {
  const std::string valid = records::to_valid_utf8(s);
  Text out;
  out.reserve(valid.size());
  utf8::unchecked::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

std::string encode(const Text& t) {
  std::string out;
  out.reserve(t.size());
  utf8::unchecked::utf32to8(t.begin(), t.end(), std::back_inserter(out));
  return out;
}

bool ascii_ws(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool unicode_ws(char32_t c) { return records::is_unicode_white_space(c); }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
bool name_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::size_t find(const Text& s, char32_t c, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == c) return i;
  return Text::npos;
}

bool starts_with_at(const Text& s, std::size_t at, std::u32string_view what) {
  return at + what.size() <= s.size() && std::u32string_view(s).substr(at, what.size()) == what;
}

// End (exclusive) of a comment element whose opening tag ends at `open_end`; s.size()
// when it has no usable closing tag. Candidate comparisons stop at the next '<' (never a
// name character), so the whole search stays linear.
std::size_t comment_end(const Text& s, std::size_t open_end, const Text& name) {
  std::size_t k = open_end;
  while ((k = find(s, U'<', k)) != Text::npos) {
    if (k + 1 < s.size() && s[k + 1] == '/') {
      std::size_t p = k + 2, m = 0;
      while (m < name.size() && p + m < s.size() && lower(s[p + m]) == name[m]) ++m;
      if (m == name.size()) {
        std::size_t after = p + m;
        if (after == s.size()) return s.size();
        char32_t c = s[after];
        if (ascii_ws(c) || c == '/' || c == '>') {
          std::size_t gt = find(s, U'>', after);
          return gt == Text::npos ? s.size() : gt + 1;
        }
      }
    }
    ++k;
  }
  return s.size();
}

Text drop_comments(const Text& s) {
  static const std::u32string_view kAttr = U"data-vault-comment";
  static const std::u32string_view kMarker = U"::comment::";
  Text out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = find(s, U'<', i);
    if (lt == Text::npos) {
      out.append(s, i, Text::npos);
      break;
    }
    out.append(s, i, lt - i);
    std::size_t gt = find(s, U'>', lt + 1);
    if (gt == Text::npos) {
      out.append(s, lt, Text::npos);
      break;
    }
    Text tag;
    tag.reserve(gt - lt - 1);
    for (std::size_t k = lt + 1; k < gt; ++k) tag.push_back(lower(s[k]));
    bool comment = false;
    Text name;
    if (tag.empty() || tag[0] != '/') {
      std::size_t p = 0;
      while (p < tag.size() && ascii_ws(tag[p])) ++p;
      while (p < tag.size() && name_char(tag[p])) name.push_back(tag[p++]);
      if (tag.find(kAttr) != Text::npos) {
        comment = true;
      } else if (name == U"p") {
        std::size_t q = gt + 1;
        while (q < s.size() && ascii_ws(s[q])) ++q;
        comment = starts_with_at(s, q, kMarker);
      }
    }
    if (!comment) {
      out.append(s, lt, gt - lt + 1);
      i = gt + 1;
      continue;
    }
    i = comment_end(s, gt + 1, name);
  }
  return out;
}

char32_t tag_separator(const Text& tag) {
  Text t;
  t.reserve(tag.size());
  for (char32_t c : tag) t.push_back(lower(c));
  if (t == U"/p") return '\n';
  if (t.size() == 3 && t[0] == '/' && t[1] == 'h' && t[2] >= '1' && t[2] <= '6') return '\n';
  if (t.size() >= 2 && t[0] == 'b' && t[1] == 'r') {
    std::size_t p = 2;
    while (p < t.size() && unicode_ws(t[p])) ++p;
    if (p == t.size() || (p + 1 == t.size() && t[p] == '/')) return '\n';
  }
  return ' ';
}

Text strip_tags(const Text& s) {
  Text out;
  out.reserve(s.size());
  bool inside = false;
  Text tag;
  for (char32_t c : s) {
    if (!inside) {
      if (c == '<') {
        inside = true;
        tag.clear();
      } else {
        out.push_back(c);
      }
    } else if (c == '>') {
      out.push_back(tag_separator(tag));
      inside = false;
    } else {
      tag.push_back(c);
    }
  }
  return out;
}

int digit_value(char32_t c, bool hex) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (hex && c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (hex && c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The character a reference name stands for, or none.
bool reference_char(std::u32string_view name, char32_t& out) {
  static const struct {
    std::u32string_view name;
    char32_t c;
  } kNamed[] = {{U"lt", '<'}, {U"gt", '>'}, {U"amp", '&'}, {U"quot", '"'}, {U"apos", '\''}, {U"nbsp", ' '}};
  for (const auto& n : kNamed)
    if (n.name == name) {
      out = n.c;
      return true;
    }
  if (name.empty() || name[0] != '#') return false;
  std::size_t p = 1;
  bool hex = p < name.size() && (name[p] == 'x' || name[p] == 'X');
  if (hex) ++p;
  if (p < name.size() && name[p] == '+') ++p;
  if (p == name.size()) return false;
  std::uint64_t v = 0;  // at most nine characters, so no overflow
  for (; p < name.size(); ++p) {
    int d = digit_value(name[p], hex);
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  out = static_cast<char32_t>(v);
  return true;
}

Text decode_references(const Text& s) {
  Text out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      std::size_t limit = std::min(s.size(), i + 1 + kReferenceWindow);
      std::size_t semi = Text::npos;
      for (std::size_t k = i + 1; k < limit; ++k)
        if (s[k] == ';') {
          semi = k;
          break;
        }
      char32_t c = 0;
      if (semi != Text::npos && reference_char(std::u32string_view(s).substr(i + 1, semi - i - 1), c)) {
        out.push_back(c);
        i = semi;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Text fold_whitespace(const Text& s) {
  Text out;
  out.reserve(s.size());
  bool in_run = false;
  for (char32_t c : s) {
    if (c != '\n' && unicode_ws(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

Text tidy_line_breaks(const Text& s) {
  Text out;
  out.reserve(s.size());
  bool after_lf = false;
  std::size_t lf_run = 0;
  for (char32_t c : s) {
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();  // spaces before a line feed
      after_lf = true;
      if (++lf_run <= kMaxLineFeeds) out.push_back(c);
      continue;
    }
    if (c == ' ' && after_lf) continue;
    after_lf = false;
    lf_run = 0;
    out.push_back(c);
  }
  return out;
}

// The text the preview is cut from, before its ends are trimmed.
Text preview_text(std::string_view html, bool comments) {
  Text s = decode(html);
  if (comments) s = drop_comments(s);
  return tidy_line_breaks(fold_whitespace(decode_references(strip_tags(s))));
}

// The preview of `html` read from its first `bytes` bytes only, when they settle it. Each
// pass after the tags' stripping reads at most kReferenceWindow characters ahead and
// never makes one character into more, so a cut of the input can change only the last
// characters of the text: at most the window's, and one space that a later line feed
// would remove. When a character that is no whitespace stands past the preview's end
// before that tail, the full text shares the preview's characters and its trimmed end
// lies past them too.
std::optional<std::string> preview_from_prefix(std::string_view html, std::size_t bytes) {
  while (bytes > 0 && (static_cast<unsigned char>(html[bytes]) & 0xC0) == 0x80) --bytes;
  const Text s = preview_text(html.substr(0, bytes), false);
  constexpr std::size_t kUnsettledTail = kReferenceWindow + 2;
  if (s.size() < kUnsettledTail) return std::nullopt;
  const std::size_t settled = s.size() - kUnsettledTail;
  std::size_t b = 0;
  while (b < settled && unicode_ws(s[b])) ++b;
  for (std::size_t k = b + kMaxPreview; k < settled; ++k)
    if (!unicode_ws(s[k])) return encode(s.substr(b, kMaxPreview));
  return std::nullopt;
}

}  // namespace

std::string html_to_preview(std::string_view html) {
  const bool comments =
      html.find("::comment::") != std::string_view::npos || html.find("data-vault-comment") != std::string_view::npos;
  // A long body is read from its start only as far as its preview needs (comment elements
  // can reach to its end, and damaged bytes are mended over the whole body, so those go whole).
  if (!comments && records::is_valid_utf8(html)) {
    for (std::size_t bytes = kPrefixBytes; bytes < html.size(); bytes *= 4)
      if (auto p = preview_from_prefix(html, bytes)) return std::move(*p);
  }
  Text s = preview_text(html, comments);
  std::size_t b = 0, e = s.size();
  while (b < e && unicode_ws(s[b])) ++b;
  while (e > b && unicode_ws(s[e - 1])) --e;
  s = s.substr(b, std::min(e - b, kMaxPreview));
  return encode(s);
}

}  // namespace quillmar::notes
