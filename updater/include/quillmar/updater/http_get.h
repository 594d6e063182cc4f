#pragma once
// One GET request through libcurl, verified against the system CA store (or a given CA
// file), HTTPS only and on redirects too; plain http only when allowed for a loopback
// test server at 127.0.0.1. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::updater {

struct HttpGetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::string proxy;    // empty: none set
  std::string ca_file;  // empty: the system store
  bool allow_loopback_http = false;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// The scheme rule: "https", or "http" with host 127.0.0.1 when `allow_loopback_http`.
// InvalidArgument naming the address otherwise.
Status check_address(const std::string& url, bool allow_loopback_http);

// A test host's endpoint: http or https at host 127.0.0.1, else InvalidArgument.
Status check_test_endpoint(const std::string& url);

// The answer with any status; an error for a refused address or a failed transfer
// (a body cut short by the server included).
Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace quillmar::updater
