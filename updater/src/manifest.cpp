/*
 * Turns the update server's JSON answer into a Release and picks the download for one target from
 * it. read_release takes two shapes: a `platforms` object with an entry per target, or one `url`
 * and `signature` at the top level. asset_for tells them apart by whether `platforms` is null.
 */
#include "quillmar/updater/manifest.h"

#include "quillmar/updater/version.h"

namespace quillmar::updater {
namespace {

// A value of another type counts as absent, so a numeric `notes` is dropped without rejecting the
// release.
std::optional<std::string> optional_text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<Asset> read_asset(const nlohmann::json& obj) {
  auto url = optional_text(obj, "url");
  if (!url) return Status::InvalidArgument("the `url` field was not set on the updater response");
  auto sig = optional_text(obj, "signature");
  if (!sig) return Status::InvalidArgument("the `signature` field was not set on the updater response");
  return Asset{*url, *sig};
}

}  // namespace

Result<Release> read_release(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Status::Error(std::string(kNoReleaseError));
  auto version = optional_text(doc, "version");
  if (!version || !parse_semver(*version).ok()) return Status::Error(std::string(kNoReleaseError));
  Release r;
  r.version = *version;
  r.date = optional_text(doc, "pub_date");
  r.body = optional_text(doc, "notes");
  if (auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) return Status::Error(std::string(kNoReleaseError));
    // Entries are not checked here; asset_for reads just the one it picks, so a broken entry for
    // another target does no harm.
    r.platforms = *it;
  } else {
    QM_ASSIGN_OR_RETURN(Asset flat, read_asset(doc));
    r.url = std::move(flat.url);
    r.signature = std::move(flat.signature);
  }
  r.raw = std::move(doc);
  return r;
}

Result<Asset> asset_for(const Release& release, const std::vector<std::string>& target_keys) {
  if (release.platforms.is_null()) return Asset{release.url, release.signature};
  // The order of the keys is the preference. The first entry that is an object decides, even when
  // it lacks a field and so gives an error.
  for (const auto& key : target_keys) {
    auto it = release.platforms.find(key);
    if (it != release.platforms.end() && it->is_object()) return read_asset(*it);
  }
  std::string names;
  for (const auto& key : target_keys) names += (names.empty() ? "" : ", ") + ("\"" + key + "\"");
  return Status::NotFound("none of the targets " + names +
                          " was found in the `platforms` object of the updater response");
}

}  // namespace quillmar::updater
