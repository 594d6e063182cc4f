#pragma once
// One request of a content scheme answered off the event loop, as both hosts hand it to
// the back end: the request as it came, and a responder that finishes it once.
// Thread safety: a SchemeResponder may be called from any thread; the host finishes the
// request on its own loop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string uri;     // the whole URI, query included, still percent-encoded
  HeaderList headers;  // as the client sent them (names in any case)
};

// An answer whose headers go out as given, in order; the host adds only what its
// transport needs (a Content-Length when none is given).
struct SchemeAnswer {
  int status = 200;
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

// Called at most once; a second call is ignored. A responder dropped without a call
// lets the host answer 500 on its own, so that no request is left hanging.
using SchemeResponder = std::function<void(SchemeAnswer)>;
using AsyncSchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// The value of the first header named `name` (ASCII case-insensitive), or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// A responder that runs `finish` once: the first answer wins, later calls are ignored,
// and when the last copy goes without a call `finish` gets `unanswered` instead.
SchemeResponder once_responder(std::function<void(SchemeAnswer)> finish, SchemeAnswer unanswered);

}  // namespace quillmar::shell
