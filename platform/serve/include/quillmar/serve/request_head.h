#pragma once
// The head of one HTTP/1.1 request as the loopback host reads it: the request line and the
// header fields, for both the page server and the WebSocket handshake. Pure functions,
// thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::serve {

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // `target` up to its "?"
  std::string query;   // `target` after its "?", empty when none
  bool http10 = false;
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values; the last repeat wins

  // The value of a header ("" when absent).
  std::string header(const std::string& lower_name) const;
  // Whether the client asks to keep the connection for another request.
  bool keep_alive() const;
  // Whether "br" is among the accepted content codings (and not refused with q=0).
  bool accepts_brotli() const;
};

// Reads `head`, the bytes before the blank line ("\r\n\r\n" not included). None when the
// request line is not "<method> <target> HTTP/1.x".
std::optional<RequestHead> parse_request_head(std::string_view head);

// The value of one cookie in a Cookie header ("" when absent).
std::string cookie_value(std::string_view header, std::string_view name);

}  // namespace quillmar::serve
