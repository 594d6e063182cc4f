// The HTTP module: a table of libcurl's functions, nothing more.
#include "curl_api.h"

namespace {

constexpr quillmar::updater::CurlApi kApi{
    curl_global_init,  curl_easy_init,     curl_easy_cleanup, curl_easy_setopt,    curl_easy_perform,
    curl_easy_getinfo, curl_easy_strerror, curl_slist_append, curl_slist_free_all, curl_url,
    curl_url_cleanup,  curl_url_set,       curl_url_get,      curl_free,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quillmar::updater::CurlApi* quillmar_http_api() {
  return &kApi;
}
