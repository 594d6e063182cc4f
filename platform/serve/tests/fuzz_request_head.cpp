// libFuzzer target (built with -DQUILLMAR_FUZZ=ON, see scripts/fuzz.sh): the loopback host's
// reader of a request head and of cookies. Whatever the bytes, a head or none comes back,
// a head's path and query are the two halves of its target, and its header names are in
// lower case with trimmed values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmar/serve/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar::serve;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto head = parse_request_head(bytes)) {
    head->keep_alive();
    head->accepts_brotli();
    if (head->target.find('?') != std::string_view::npos) {
      if (head->path + "?" + head->query != head->target) std::abort();
    } else if (head->path != head->target || !head->query.empty()) {
      std::abort();
    }
    for (const auto& [name, value] : head->headers) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
      if (!value.empty() &&
          (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
        std::abort();
      }
    }
    cookie_value(head->header("cookie"), "token");
  }
  cookie_value(bytes, "token");
  return 0;
}
