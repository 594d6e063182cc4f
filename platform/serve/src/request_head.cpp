/*
 * Splits the raw text of an HTTP request head into method, target, path, query and headers, then
 * answers questions about the result. Both session kinds of the host hand parse_request_head the
 * bytes before the closing blank line. Header names are lowercased on the way in, so every lookup
 * through header() needs a lowercase name. The list-valued headers and the cookie header share one
 * splitter, for_each_item.
 */
#include "quillmar/serve/request_head.h"

#include <algorithm>

namespace quillmar::serve {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each trimmed item of a list separated by `sep`.
template <class F>
void for_each_item(std::string_view list, char sep, F fn) {
  // An empty list makes no call, and a trailing separator adds no item: "a,,b," yields "a", "" and
  // "b".
  while (!list.empty()) {
    std::size_t at = list.find(sep);
    fn(trim(list.substr(0, at)));
    list = at == std::string_view::npos ? std::string_view{} : list.substr(at + 1);
  }
}

}  // namespace

// An absent header and an empty one look the same to the caller.
std::string RequestHead::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool RequestHead::keep_alive() const {
  bool close = false, keep = false;
  for_each_item(lower(header("connection")), ',', [&](std::string_view token) {
    close = close || token == "close";
    keep = keep || token == "keep-alive";
  });
  // "close" outweighs "keep-alive"; without either, HTTP/1.1 stays open and HTTP/1.0 closes.
  return !close && (!http10 || keep);
}

bool RequestHead::accepts_brotli() const {
  bool yes = false;
  for_each_item(lower(header("accept-encoding")), ',', [&](std::string_view item) {
    std::size_t semi = item.find(';');
    if (trim(item.substr(0, semi)) != "br") return;
    bool refused = false;
    if (semi != std::string_view::npos) {
      for_each_item(item.substr(semi + 1), ';', [&](std::string_view param) {
        // A weight made only of zeros and dots means refusal: "q=0.000" refuses, while "q=0.5"
        // stops the search at '5'.
        if (param.rfind("q=", 0) == 0 && param.find_first_not_of("0.", 2) == std::string_view::npos) refused = true;
      });
    }
    yes = yes || !refused;
  });
  return yes;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead out;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // "GET / HTTP/1.1" gives sp1 = 3 and sp2 = 5, so the target is one character long. A missing
  // space, an empty method or an empty target ends the parse.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  out.http10 = version == "HTTP/1.0";
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated header replaces the earlier value, unlike repeated query keys, where the first
    // stays.
    out.headers[lower(trim(field.substr(0, colon)))] = std::string(trim(field.substr(colon + 1)));
  }
  return out;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::string found;
  bool seen = false;
  for_each_item(header, ';', [&](std::string_view item) {
    std::size_t eq = item.find('=');
    // `seen` rather than an empty `found` marks the match, so in "a=; a=x" the first, empty value
    // of "a" stands. Only the first '=' splits, so a value may contain more.
    if (!seen && eq != std::string_view::npos && item.substr(0, eq) == name) {
      found = std::string(item.substr(eq + 1));
      seen = true;
    }
  });
  return found;
}

}  // namespace quillmar::serve
