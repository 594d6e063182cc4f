#pragma once
// The embedded web interface: each file of the front-end folder as one brotli stream,
// keyed by its path with a leading "/", generated at build time. Each read decompresses
// anew; no decompressed copy is kept.
// Thread safety: read-only static data; every function from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::config {

namespace generated {
struct RawAsset {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};
extern const RawAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

// The decompressed bytes of `key`; none when absent or when its stream is corrupt.
std::optional<std::string> asset_bytes(std::string_view key);

// The hash sources of the scripts that apply to a page (all of them; no page adds its own).
std::vector<std::string> script_hashes_for_page(std::string_view key);

// Every key, in table order.
std::vector<std::string> asset_keys();

// MIME type of a key by its extension ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view key);

// Decodes %XX escapes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// One answered request.
struct ServedAsset {
  std::string key;
  std::string mime;
  std::string body;
  std::string csp;  // set for pages (keys ending in ".html")
};

// Answers a request path (the query already removed): trailing "/" dropped, decoded, then
// the key, the key + ".html", the key + "/index.html" and finally "/index.html". None when
// every candidate is absent.
std::optional<ServedAsset> serve_asset(std::string_view path, const std::string& base_policy);

// The same answer as it is stored: the file's brotli stream as the build compressed it, for
// a client that takes brotli (no policy, nothing decompressed). None as for serve_asset.
struct StoredAsset {
  std::string key;
  std::string mime;
  std::string_view brotli;  // static data
};
std::optional<StoredAsset> stored_asset(std::string_view path);

// Decompresses one brotli stream; none when it is corrupt (exposed for the tests).
std::optional<std::string> decompress(const unsigned char* data, std::size_t size);

}  // namespace quillmar::config
