#pragma once
// The libcurl functions the HTTP client calls, as the HTTP module hands them out: the
// program itself never links libcurl, so modes that fetch nothing never load it.
#include <curl/curl.h>

namespace quillmar::updater {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;  // variadic, as libcurl declares it
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;  // variadic too
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// The module's one export.
inline constexpr char kCurlApiEntry[] = "quillmar_http_api";
using CurlApiEntry = const CurlApi* (*)();

}  // namespace quillmar::updater
