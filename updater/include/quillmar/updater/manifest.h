#pragma once
// The release document of the update server: its version, optional notes and date, and
// the download address and signature for this program's target. Pure, thread-safe.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::updater {

// The failed check when no endpoint gave a usable document.
inline constexpr std::string_view kNoReleaseError = "Could not fetch a valid release JSON from the remote";

struct Release {
  std::string version;
  std::optional<std::string> date;  // "pub_date"
  std::optional<std::string> body;  // "notes"
  nlohmann::json raw;               // the whole document as received
  nlohmann::json platforms;         // the "platforms" object, or null for the flat form
  std::string url;                  // the flat form's address (empty with "platforms")
  std::string signature;            // the flat form's signature
};

struct Asset {
  std::string url;
  std::string signature;
};

// kNoReleaseError for a body that is no JSON object or lacks a semantic "version"; the
// flat form without "url" or "signature" fails naming the missing field.
Result<Release> read_release(std::string_view body);

// The asset under the first of `target_keys` present ("platforms"), or the flat form's.
// A document naming none of the keys fails naming them all.
Result<Asset> asset_for(const Release& release, const std::vector<std::string>& target_keys);

}  // namespace quillmar::updater
