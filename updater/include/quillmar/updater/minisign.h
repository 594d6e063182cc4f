#pragma once
// Checks a minisign signature over some bytes with libsodium. The signature and the key
// are each given as base64 of their whole file text (the key file's two lines, the
// signature file's four). Pure, thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillmar/records/status.h"

namespace quillmar::updater {

// Ok when the signature was made over `data` by the key, and the trusted comment carries
// its global signature. InvalidArgument for a malformed key or signature (the bad base64
// error quotes the signature); Corruption for a key id that differs or a signature that
// does not verify.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_b64,
                       std::string_view public_key_b64);

}  // namespace quillmar::updater
