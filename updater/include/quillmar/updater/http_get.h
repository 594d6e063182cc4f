#pragma once
// One GET request through libcurl, verified against the system CA store (or a given CA
// file), HTTPS only and on redirects too; plain http only when allowed for a loopback
// test server at 127.0.0.1. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::updater {

// Progress of one transfer: its start with the announced size (none when the server gives
// no length), each received piece, and its successful end. Every member may be empty.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

struct HttpGetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::string proxy;    // empty: none set
  std::string ca_file;  // empty: the system store
  bool allow_loopback_http = false;
  std::string user_agent;
  const DownloadProgress* progress = nullptr;  // not owned; none: no reports
  // The most body bytes taken; none: no limit. A server that announces more, or sends more,
  // ends the transfer at once with an error naming the limit.
  std::optional<std::uint64_t> max_body_bytes;
  // Takes each piece of the body as it arrives, in place of `HttpResponse::body` (which then
  // stays empty); a failure it answers ends the transfer with that failure.
  std::function<Status(std::span<const std::uint8_t> piece)> body_sink;
  // Not owned; none: never. Once it reads true, the transfer ends within about a second
  // with Cancelled "the transfer was stopped: the program is ending", waiting or not.
  const std::atomic<bool>* stop = nullptr;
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
// (a body cut short by the server, one past `max_body_bytes` and a failed `body_sink`
// included), or Cancelled once `stop` is set.
Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace quillmar::updater
