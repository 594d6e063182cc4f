#include "quillmar/updater/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillmar::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the write callback works on: the body, and the progress to report with its curl
// handle (for the announced length, read when the first piece arrives).
struct Sink {
  std::vector<std::uint8_t>* body;
  const DownloadProgress* progress;
  CURL* curl;
  bool started = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  sink->body->insert(sink->body->end(), data, data + n);
  if (const DownloadProgress* p = sink->progress) {
    if (!sink->started) {
      sink->started = true;
      curl_off_t length = -1;
      std::optional<std::uint64_t> announced;
      if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        announced = static_cast<std::uint64_t>(length);
      if (p->started) p->started(announced);
    }
    if (p->chunk) p->chunk(n);
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The scheme of `url` when its host is 127.0.0.1, else "".
std::string loopback_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string(host) == "127.0.0.1")
    out = scheme;
  curl_free(scheme);
  curl_free(host);
  return out;
}

bool is_loopback_http(const std::string& url) { return loopback_scheme(url) == "http"; }

}  // namespace

Status check_address(const std::string& url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Status::InvalidArgument("not a valid address: \"" + url + "\"");
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return Status::InvalidArgument("not a valid address: \"" + url + "\"");
  std::string s(scheme);
  curl_free(scheme);
  if (s == "https") return Status::Ok();
  if (allow_loopback_http && is_loopback_http(url)) return Status::Ok();
  return Status::InvalidArgument("only https addresses are fetched: \"" + url + "\"");
}

Status check_test_endpoint(const std::string& url) {
  std::string scheme = loopback_scheme(url);
  if (scheme == "http" || scheme == "https") return Status::Ok();
  return Status::InvalidArgument("--update-endpoint must name host 127.0.0.1: \"" + url + "\"");
}

Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options) {
  QM_TRY(check_address(url, options.allow_loopback_http));
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error("libcurl could not start a transfer");
  HttpResponse response;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : options.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Status::Error("libcurl could not take a header");
    headers.release();
    headers.reset(next);
  }
  // A plain http test address may not redirect anywhere but to https.
  const char* protocols = is_loopback_http(url) && options.allow_loopback_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (options.timeout_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*options.timeout_ms));
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  Sink sink{&response.body, options.progress, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return Status::IoError("fetching " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (options.progress && options.progress->finished) options.progress->finished();
  return response;
}

}  // namespace quillmar::updater
