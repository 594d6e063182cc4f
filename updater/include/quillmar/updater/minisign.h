#pragma once
// Checks a minisign signature over some bytes or an open file with libsodium, and the
// version its trusted comment names. The signature and the key are each given as base64 of
// their whole file text (the key file's two lines, the signature file's four). Pure,
// thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::updater {

// A legacy signature (of the bytes themselves, not of their hash) can only be checked with
// the whole file in memory: a file signed so is read up to this size and refused past it.
inline constexpr std::uint64_t kLegacySignedLimit = std::uint64_t{64} << 20;

// Ok when the signature was made over `data` by the key, and the trusted comment carries
// its global signature. InvalidArgument for a malformed key or signature (the bad base64
// error quotes the signature); Corruption for a key id that differs or a signature that
// does not verify.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_b64,
                       std::string_view public_key_b64);

// The same check over the file open as `fd`, from its start to its end. A hashed signature
// reads it in pieces; a legacy one reads it whole, and InvalidArgument refuses a file
// larger than kLegacySignedLimit. Answers the trusted comment, which the check covered;
// IoError when the file cannot be read.
Result<std::string> verify_minisign_file(int fd, std::string_view signature_b64, std::string_view public_key_b64);

// The release rule of the trusted comment: its tab-separated fields must name `version`,
// as "version:<version>" or as the Debian file name "file:<package>_<version>_<arch>.deb"
// (minisign's own comment when it signs that file), and no field may name another version.
// Corruption quoting the comment otherwise.
Status check_trusted_version(std::string_view trusted_comment, std::string_view version);

}  // namespace quillmar::updater
