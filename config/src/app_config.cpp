#include "quillmar/config/app_config.h"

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
      directive("connect-src", {ipc_src, ipc, vault}),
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
  // The anchored expression ((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ matched against the
  // whole target: a scheme, one word character, then at least one more character and no
  // line break. The unanchored search form would let through any text that merely
  // contains "https://x" (a file path with a link inside).
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = target.substr(scheme.size());
    if (rest.size() < 2 || !word(rest[0])) continue;
    if (rest.find_first_of("\r\n") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quillmar::config
