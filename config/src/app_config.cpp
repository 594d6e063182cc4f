#include "quillmar/config/app_config.h"

#include <re2/re2.h>

#include <vector>

namespace quillmar::config {

namespace {
std::string origin_of(const std::string& scheme) { return scheme.empty() ? std::string() : scheme + "://localhost"; }

std::string directive(std::string name, const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    if (!s.empty()) name += " " + s;
  }
  return name;
}
}  // namespace

std::string content_security_policy(const LocalOrigins& o, std::string_view script_hashes) {
  const std::string file_src = o.file_scheme.empty() ? std::string() : o.file_scheme + ":";
  const std::string ipc_src = o.ipc_scheme.empty() ? std::string() : o.ipc_scheme + ":";
  const std::string file = origin_of(o.file_scheme), ipc = origin_of(o.ipc_scheme), vault = origin_of(o.vault_scheme);
  const std::vector<std::string> directives = {
      "default-src 'self'",
      directive("script-src 'self'", {std::string(script_hashes)}),
      "style-src 'self' 'unsafe-inline'",
      directive("img-src 'self' data: blob:", {file_src, file, vault}),
      "font-src 'self' data:",
      directive("connect-src", {o.connect_sources, ipc_src, ipc, vault}),
      directive("media-src 'self'", {file_src, file, vault}),
      directive("frame-src blob:", {vault}),
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

bool link_target_allowed(std::string_view target) {
  // The allow-list expression ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ matched against the
  // whole target: the unanchored search form would let through any text that merely
  // contains "https://x" (a file path with a link inside). Its last "." is spelled as "no
  // line break" so that a carriage return is refused like a line feed; Latin-1 makes every
  // byte one character.
  static const re2::RE2 kLinkTarget(R"(((mailto:\w+)|(tel:\w+)|(https?://\w+))[^\r\n]+)", [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }());
  return re2::RE2::FullMatch(re2::StringPiece(target.data(), target.size()), kLinkTarget);
}

}  // namespace quillmar::config
