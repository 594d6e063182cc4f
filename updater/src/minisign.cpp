#include "quillmar/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "quillmar/records/base64.h"

namespace quillmar::updater {
namespace {

constexpr std::size_t kKeyIdSize = 8;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The decoded outer text of a key or signature given in base64.
Result<std::string> outer_text(std::string_view b64, std::string_view what) {
  auto bytes = decode_base64(b64);
  if (!bytes.ok()) {
    if (what == "signature")
      return Status::InvalidArgument("the signature \"" + std::string(b64) +
                                     "\" is not valid base64: " + bytes.status().message());
    return Status::InvalidArgument("the update public key is not valid base64: " + bytes.status().message());
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_b64,
                       std::string_view public_key_b64) {
  if (sodium_init() < 0) return Status::Error("libsodium could not be initialised");

  QM_ASSIGN_OR_RETURN(std::string key_text, outer_text(public_key_b64, "key"));
  auto key_lines = lines_of(key_text);
  if (key_lines.size() < 2) return Status::InvalidArgument("the update public key has no key line");
  auto key = decode_base64(key_lines[1]);
  if (!key.ok() || key->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
    return Status::InvalidArgument("the update public key is no minisign Ed25519 key");
  const std::uint8_t* key_id = key->data() + 2;
  const std::uint8_t* pk = key_id + kKeyIdSize;

  QM_ASSIGN_OR_RETURN(std::string sig_text, outer_text(signature_b64, "signature"));
  auto sig_lines = lines_of(sig_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrusted.size()) != kTrusted)
    return Status::InvalidArgument("the signature is no minisign signature file");
  auto sig = decode_base64(sig_lines[1]);
  auto global = decode_base64(sig_lines[3]);
  if (!sig.ok() || sig->size() != 2 + kKeyIdSize + crypto_sign_BYTES || !global.ok() ||
      global->size() != crypto_sign_BYTES)
    return Status::InvalidArgument("the signature is no minisign signature file");
  const std::uint8_t alg0 = (*sig)[0], alg1 = (*sig)[1];
  bool legacy = alg0 == 'E' && alg1 == 'd';
  bool prehashed = alg0 == 'E' && alg1 == 'D';
  if (!legacy && !prehashed) return Status::InvalidArgument("the signature uses an unknown algorithm");
  if (sodium_memcmp(sig->data() + 2, key_id, kKeyIdSize) != 0)
    return Status::Corruption("the signature was made with another key than the update public key");
  const std::uint8_t* ed_sig = sig->data() + 2 + kKeyIdSize;

  int rc;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(ed_sig, digest.data(), digest.size(), pk);
  } else {
    rc = crypto_sign_verify_detached(ed_sig, data.data(), data.size(), pk);
  }
  if (rc != 0) return Status::Corruption("the signature does not match the downloaded file");

  // The global signature covers the file signature and the trusted comment together.
  std::vector<std::uint8_t> signed_comment(ed_sig, ed_sig + crypto_sign_BYTES);
  auto comment = sig_lines[2].substr(kTrusted.size());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return Status::Corruption("the trusted comment of the signature does not verify");
  return Status::Ok();
}

}  // namespace quillmar::updater
