/*
 * Fetches one https address through libcurl, whose functions come from a module loaded on first
 * use, and gives the body to a buffer or to the caller's sink. http_get checks the address, sets
 * up the transfer and runs it, while libcurl calls back into take_body with the data and into
 * keep_going to learn whether to go on. Callbacks cannot return a Status, so take_body leaves its
 * failure in the Sink on http_get's stack, and http_get reads it once the transfer has ended. The
 * two check functions apply the address rules without starting a transfer.
 */
#include "quillmar/updater/http_get.h"

#include <exception>
#include <memory>
#include <string>

#include "curl_api.h"
#include "quillmar/platform/module.h"

namespace quillmar::updater {
namespace {

// The module's table, opened on first use and kept (a failure too) for the process; libcurl's
// global set-up runs once, right after.
Result<const CurlApi*> curl_api() {
  // The language lets one thread initialise a local static while the others wait, so callers that
  // arrive together share one load and one global_init.
  static const Result<const CurlApi*> api = []() -> Result<const CurlApi*> {
    Result<void*> entry = os::program_module_symbol(QUILLMAR_HTTP_MODULE_FILE, kCurlApiEntry);
    if (!entry.ok()) return Status::Unavailable("the HTTP client could not be loaded: " + entry.status().message());
    const CurlApi* curl = reinterpret_cast<CurlApiEntry>(*entry)();
    curl->global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return api;
}

using UrlPtr = std::unique_ptr<CURLU, os::TableReleaser<CurlApi, CURLU, &CurlApi::url_cleanup>>;
using EasyPtr = std::unique_ptr<CURL, os::TableReleaser<CurlApi, CURL, &CurlApi::easy_cleanup>>;
using ListPtr = std::unique_ptr<curl_slist, os::TableReleaser<CurlApi, curl_slist, &CurlApi::slist_free_all>>;

// What the write callback works on: where the body goes, its limit, the progress to report
// with its curl handle (for the announced length, read when the first piece arrives), and
// the failure that made it end the transfer.
struct Sink {
  std::vector<std::uint8_t>* body;
  const HttpGetOptions* options;
  CURL* curl;
  const CurlApi* api;
  bool started = false;
  // Bytes accepted so far. It stays at or below max_body_bytes when a limit is set, which the
  // subtraction in take_body relies on.
  std::uint64_t received = 0;
  Status failure;
};

std::string limit_text(std::uint64_t limit) { return "the limit of " + std::to_string(limit) + " bytes"; }

// The body's pieces; a count other than `count` ends the transfer (curl's write error, and
// `failure` says why). Nothing may throw across libcurl.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const HttpGetOptions& o = *sink->options;
  try {
    if (!sink->started) {
      sink->started = true;
      curl_off_t length = -1;
      std::optional<std::uint64_t> announced;
      // curl reports -1 when the server gave no length; zero is a real length and counts as
      // announced.
      if (sink->api->easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        announced = static_cast<std::uint64_t>(length);
      if (announced && o.max_body_bytes && *announced > *o.max_body_bytes) {
        sink->failure = Status::InvalidArgument("the server announces " + std::to_string(*announced) +
                                                " bytes, more than " + limit_text(*o.max_body_bytes));
        return 0;
      }
      if (o.progress && o.progress->started) o.progress->started(announced);
    }
    // Compares the piece with the room left instead of adding first, so nothing can overflow: with
    // a limit of 100 and 90 received, a piece of 10 passes and one of 11 ends the transfer. It is
    // needed besides the check above because a server may announce no length.
    if (o.max_body_bytes && n > *o.max_body_bytes - sink->received) {
      sink->failure = Status::InvalidArgument("the answer is longer than " + limit_text(*o.max_body_bytes));
      return 0;
    }
    sink->received += n;
    if (o.body_sink) {
      Status st = o.body_sink({reinterpret_cast<const std::uint8_t*>(data), n});
      if (!st.ok()) {
        // Keeps the sink's own Status, so the caller learns of a full disk, say, and not just of
        // curl's write error.
        sink->failure = std::move(st);
        return 0;
      }
    } else {
      sink->body->insert(sink->body->end(), data, data + n);
    }
    // Told only after the piece has been stored, so the counts add up to the bytes really taken.
    if (o.progress && o.progress->chunk) o.progress->chunk(n);
  } catch (const std::exception& e) {
    // Reached when the buffer cannot grow or when a caller's callback throws. The function is
    // noexcept, so an exception that got past this point would end the program.
    sink->failure = Status::Error(std::string("the answer could not be kept: ") + e.what());
    return 0;
  }
  return n;
}

constexpr const char* kStopped = "the transfer was stopped: the program is ending";

// libcurl asks this about once a second, and on each piece, whether the transfer goes on.
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  // A value other than zero makes curl abort the transfer. The acquire load pairs with a release
  // store by whoever sets the flag, as Updater::stop does.
  return stop->load(std::memory_order_acquire) ? 1 : 0;
}

// The scheme of `url` when its host is 127.0.0.1, else "".
std::string loopback_scheme(const CurlApi* curl, const std::string& url) {
  UrlPtr u(curl->url(), {curl});
  if (!u || curl->url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  std::string out;
  if (curl->url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl->url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string(host) == "127.0.0.1")
    out = scheme;
  // Either pointer is still null when its lookup failed or was not reached; curl_free accepts
  // null.
  curl->free(scheme);
  curl->free(host);
  return out;
}

bool is_loopback_http(const CurlApi* curl, const std::string& url) { return loopback_scheme(curl, url) == "http"; }

}  // namespace

// Uses curl's own URL parser, so the check reads the scheme the way the transfer will. With flags
// 0 the parser does not guess a missing scheme, so a bare host name is refused as invalid.
Status check_address(const std::string& url, bool allow_loopback_http) {
  QM_ASSIGN_OR_RETURN(const CurlApi* curl, curl_api());
  UrlPtr u(curl->url(), {curl});
  if (!u || curl->url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Status::InvalidArgument("not a valid address: \"" + url + "\"");
  char* scheme = nullptr;
  if (curl->url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return Status::InvalidArgument("not a valid address: \"" + url + "\"");
  std::string s(scheme);
  curl->free(scheme);
  if (s == "https") return Status::Ok();
  if (allow_loopback_http && is_loopback_http(curl, url)) return Status::Ok();
  return Status::InvalidArgument("only https addresses are fetched: \"" + url + "\"");
}

// Stricter than check_address about the host and looser about the scheme: http and https both
// pass, but only for 127.0.0.1. Text that does not parse gives an empty scheme and ends in the
// same error.
Status check_test_endpoint(const std::string& url) {
  QM_ASSIGN_OR_RETURN(const CurlApi* curl, curl_api());
  std::string scheme = loopback_scheme(curl, url);
  if (scheme == "http" || scheme == "https") return Status::Ok();
  return Status::InvalidArgument("--update-endpoint must name host 127.0.0.1: \"" + url + "\"");
}

// Blocks until the transfer ends. An HTTP error status is no failure here: a 404 comes back as an
// ok result with status 404, and the caller must judge it.
Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options) {
  QM_TRY(check_address(url, options.allow_loopback_http));
  auto stopped = [&] { return options.stop != nullptr && options.stop->load(std::memory_order_acquire); };
  if (stopped()) return Status::Cancelled(kStopped);
  QM_ASSIGN_OR_RETURN(const CurlApi* api, curl_api());
  EasyPtr curl(api->easy_init(), {api});
  if (!curl) return Status::Error("libcurl could not start a transfer");
  HttpResponse response;
  ListPtr headers(nullptr, {api});
  for (const auto& [name, value] : options.headers) {
    std::string line = name + ": " + value;
    // Append returns the head of the list, or null with the old list untouched, so the old pointer
    // is released only after success. A reset without the release would free the list that `next`
    // still heads.
    curl_slist* next = api->slist_append(headers.get(), line.c_str());
    if (!next) return Status::Error("libcurl could not take a header");
    headers.release();
    headers.reset(next);
  }
  // A plain http test address may not redirect anywhere but to https.
  const char* protocols = is_loopback_http(api, url) && options.allow_loopback_http ? "http,https" : "https";
  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this curl may use signals to time out name lookups, which does not suit a program with
  // several threads.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Options left empty are not set, so curl's defaults stay: its own certificate store, a proxy
  // taken from the environment, and no limit on the total time.
  if (!options.ca_file.empty()) api->easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.proxy.empty()) api->easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (options.timeout_ms) api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*options.timeout_ms));
  if (!options.user_agent.empty()) api->easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // curl keeps the pointer and does not copy the list, so `headers` has to live until the transfer
  // is over.
  if (headers) api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  // curl holds bare pointers to the sink and to the error buffer below; both live in this frame,
  // past the end of easy_perform.
  Sink sink{&response.body, &options, c, api};
  api->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  char error[CURL_ERROR_SIZE] = {};
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (options.stop != nullptr) {
    api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, keep_going);
    api->easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.stop));
    // curl leaves progress calls off by default; without this line keep_going would not be asked.
    api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = api->easy_perform(c);
  // The order of these checks picks the clearest cause. A stop shows up in `rc` only as an aborted
  // transfer and a failure in take_body only as a write error, so both are looked at before curl's
  // code. A stop that comes just as the transfer completes still gives Cancelled.
  if (stopped()) return Status::Cancelled(kStopped);
  if (!sink.failure.ok()) return sink.failure.WithPrefix("fetching " + url + " failed");
  if (rc != CURLE_OK)
    return Status::IoError("fetching " + url + " failed: " + (error[0] ? std::string(error) : api->easy_strerror(rc)));
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (options.progress && options.progress->finished) options.progress->finished();
  return response;
}

}  // namespace quillmar::updater
