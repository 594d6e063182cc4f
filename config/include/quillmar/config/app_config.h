#pragma once
// The configuration compiled into the program: identity, the content security policy,
// the package information and the settings of the link-opening and update services.
// Nothing here is read at run time. Thread safety: constants and pure functions.

#include <string>
#include <string_view>

namespace quillmar::config {

inline constexpr std::string_view kProductName = "Quillmar";
inline constexpr std::string_view kVersion = "0.1.13";
inline constexpr std::string_view kIdentifier = "com.corvidane.quillmar";

struct PackageInfo {
  std::string_view name = "Quillmar";
  int major = 0, minor = 1, patch = 13;
  std::string_view authors = "Quillmar Dev";
  std::string_view description = "Quillmar Desktop App";
  std::string_view package_name = "quillmar";
};
inline constexpr PackageInfo kPackage{};

// How the web view exposes a custom scheme to the page: the origin text for a scheme
// name (WebKitGTK: "<scheme>://localhost"). Empty means the scheme needs no source.
struct LocalOrigins {
  std::string file_scheme;  // the shell's local-file scheme, "asset"
  std::string ipc_scheme;   // empty when the bridge is not a URL scheme
  std::string vault_scheme = "vault";
  // Further sources of connect-src (a loopback host's own origin and socket).
  std::string connect_sources;
};

// The policy of every page, eleven directives joined by "; ". `script_hashes` go at the end
// of script-src (the hash sources of the asset table).
std::string content_security_policy(const LocalOrigins& origins, std::string_view script_hashes = {});

// Link opening: the whole target must match (mailto:, tel:, http:// or https:// followed
// by at least one word character and one more character).
bool link_target_allowed(std::string_view target);

// The update service: its one endpoint path and install mode.
inline constexpr std::string_view kUpdatePath = "/updates/latest.json";
inline constexpr std::string_view kUpdateInstallMode = "passive";
// The one endpoint, and the minisign public key that signs every package (base64 of the
// two-line key file). Test hosts may name others; the desktop never does.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.corvidane.com/quillmar/updates/latest.json";
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjMxNjBCRTZENkM4RTRBMwpSV1NqNU1qVzVnc1dZeDRrcnU3REk2WWplS2lVek"
    "tIMnNUci9Xd1JiUUVWTzZ1R05JTEFlZWFYSAo=";
// The installer kind this build is packaged as (set by the packaging script's build).
#ifndef QUILLMAR_BUNDLE_TYPE
#define QUILLMAR_BUNDLE_TYPE "deb"
#endif
inline constexpr std::string_view kBundleType = QUILLMAR_BUNDLE_TYPE;

}  // namespace quillmar::config
