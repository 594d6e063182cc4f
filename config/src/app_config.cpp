#include "quillmar/config/app_config.h"

#include <regex>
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
  // A whole-string match of the anchored expression: the unanchored search form would let
  // any text that merely contains "https://x" through (a file path with a link inside).
  static const std::regex kPattern(R"(((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_match(target.begin(), target.end(), kPattern);
}

}  // namespace quillmar::config
