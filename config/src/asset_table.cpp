/*
 * Answers request paths from the brotli streams built into the program. A path is turned into four
 * candidate keys, and each is looked up by binary search until one is found. The caller then gets
 * either the decompressed body with its type and, for pages, a policy, or the stored stream
 * untouched. Nothing is cached or changed between calls.
 */
#include "quillmar/config/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "quillmar/platform/percent.h"
#include "quillmar/records/utf8.h"

namespace quillmar::config {

namespace {

// Relies on the table being in the byte order that string_view::compare uses; a key out of order
// could be missed although it is present.
const generated::RawAsset* find_raw(std::string_view key) {
  // The generator sorts the table by key.
  std::size_t lo = 0, hi = generated::kAssetCount;
  // The key, if present, lies in [lo, hi). With five entries the first probe is index 2, and an
  // empty table skips the loop.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = key.compare(generated::kAssets[mid].key);
    if (c == 0) return &generated::kAssets[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The keys that may answer a request path, in the order they are tried.
std::array<std::string, 4> candidate_keys(std::string_view path) {
  // Dropped before decoding, so a final slash written as %2F is kept. "/notes/" gives "/notes",
  // "/notes.html", "/notes/index.html" and "/index.html"; "/" alone starts with "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  const std::string key = "/" + decoded;
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

}  // namespace

// Feeds the stream in pieces of at most 4096 bytes, so 10000 bytes go in as 4096, 4096 and 1808.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::array<std::uint8_t, 4096> buf{};
  std::size_t offset = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    std::size_t chunk = std::min<std::size_t>(4096, size - offset);
    const std::uint8_t* next_in = data + offset;
    std::size_t avail_in = chunk;
    // One piece of input can expand to far more than the buffer, so output is drained until the
    // decoder asks for input, finishes or fails.
    do {
      std::uint8_t* next_out = buf.data();
      std::size_t avail_out = buf.size();
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    // A truncated stream runs out here while the decoder still wants input; that is not success,
    // so the caller gets none instead of a partial file.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= size) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> asset_bytes(std::string_view key) {
  const generated::RawAsset* a = find_raw(key);
  if (a == nullptr) return std::nullopt;
  return decompress(a->data, a->size);
}

std::vector<std::string> script_hashes_for_page(std::string_view) {
  return {generated::kScriptHashes, generated::kScriptHashes + generated::kScriptHashCount};
}

std::vector<std::string> asset_keys() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) out.emplace_back(generated::kAssets[i].key);
  return out;
}

std::string mime_type_for(std::string_view key) {
  static const std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  }};
  // Matching is case-sensitive, so a key ending in ".HTML" gets the fallback type.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// The UTF-8 repair must follow the decoding, since the escapes themselves can produce invalid
// bytes.
std::string percent_decode(std::string_view text) { return records::to_valid_utf8(os::percent_decode_lenient(text)); }

std::optional<ServedAsset> serve_asset(std::string_view path, const std::string& base_policy) {
  const auto candidates = candidate_keys(path);
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    auto body = asset_bytes(candidates[i]);
    // A corrupt stream counts as absent here, and the next candidate is tried.
    if (!body) continue;
    ServedAsset out{candidates[i], mime_type_for(candidates[i]), std::move(*body), {}};
    if (ends_with(out.key, ".html")) {
      std::string hashes;
      for (const auto& h : script_hashes_for_page(out.key)) hashes += (hashes.empty() ? "" : " ") + h;
      // The hash sources go at the end of script-src.
      std::string policy = base_policy;
      const std::string marker = "script-src 'self'";
      // With hashes h1 and h2, "script-src 'self'; x" becomes "script-src 'self' h1 h2; x".
      // Without the marker or without hashes the policy stays as given.
      if (auto at = policy.find(marker); at != std::string::npos && !hashes.empty()) {
        policy.insert(at + marker.size(), " " + hashes);
      }
      out.csp = std::move(policy);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<StoredAsset> stored_asset(std::string_view path) {
  for (const std::string& key : candidate_keys(path)) {
    // The first key present wins without its stream being checked, so for a corrupt entry this can
    // answer where serve_asset moves on.
    if (const generated::RawAsset* a = find_raw(key)) {
      return StoredAsset{key, mime_type_for(key), {reinterpret_cast<const char*>(a->data), a->size}};
    }
  }
  return std::nullopt;
}

}  // namespace quillmar::config
