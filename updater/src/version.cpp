/*
 * Parses version strings into numbers and identifier lists, and ranks two parsed versions. The
 * parser cuts from the outside in: the build text after the first plus, then the pre-release
 * identifiers after the first dash, then the three-number core. The comparison depends on the
 * parser having refused leading zeros, and it leaves the build text out.
 */
#include "quillmar/updater/version.h"

#include "quillmar/records/text.h"

namespace quillmar::updater {
namespace {

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes "0" but refuses "01"; out is written only on success.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (s.size() > 1 && s[0] == '0') return false;
  auto value = records::parse_unsigned_decimal(s);
  if (value) out = *value;
  return value.has_value();
}

// Empty pieces are kept: an empty string gives one empty part, which is how "1.2.3-" comes to be
// refused by identifier_chars.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return Status::InvalidArgument("not a semantic version: \"" + std::string(text) + "\""); };
  SemVer v;
  std::string_view rest = text;
  // The build text must go first because it may hold dashes: in "1.2.3+a-b" the dash starts no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!identifier_chars(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id) || (records::all_ascii_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return bad();
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases, so 0.1.13-beta against 0.1.13 gives -1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = records::all_ascii_digits(x), yn = records::all_ascii_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order as their numbers.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list wins: "a.b" ranks above "a".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace quillmar::updater
