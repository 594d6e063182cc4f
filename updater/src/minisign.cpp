/*
 * Verifies minisign signatures over a buffer or an open file with libsodium, and compares the
 * version a signature names with the offered one. Keys and signatures arrive as base64 of
 * minisign's text form, so read_signature decodes twice: first the whole text, then single lines
 * in it. Both verify functions pass its result to check_signature, with either the message or its
 * hash. verify_minisign_file gives out the trusted comment only after both signatures have passed,
 * and check_trusted_version is meant for that text.
 */
#include "quillmar/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quillmar/platform/file_handle.h"
#include "quillmar/records/base64.h"

namespace quillmar::updater {
namespace {

// Length of the key id, which follows the two algorithm letters in a key and in a signature alike.
constexpr std::size_t kKeyIdSize = 8;
// The piece of a file hashed at a time.
constexpr std::size_t kReadPiece = std::size_t{1} << 16;

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// but an empty line in the middle counts: "a\nb\n" gives two lines and "a\n\nb" gives three.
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

// A key and a signature file read and checked for form, the key ids compared.
struct Signature {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<std::uint8_t, crypto_sign_BYTES> file_signature;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
  bool prehashed;  // signs the BLAKE2b-512 hash of the file, not its bytes
  // The text after the "trusted comment: " prefix. It proves nothing until check_signature has
  // returned ok.
  std::string trusted_comment;
};

Result<Signature> read_signature(std::string_view signature_b64, std::string_view public_key_b64) {
  // May run before each verification: libsodium returns 1 when it is already set up, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return Status::Error("libsodium could not be initialised");

  QM_ASSIGN_OR_RETURN(std::string key_text, outer_text(public_key_b64, "key"));
  auto key_lines = lines_of(key_text);
  if (key_lines.size() < 2) return Status::InvalidArgument("the update public key has no key line");
  auto key = decode_base64(key_lines[1]);
  // The decoded line holds 2 letters, 8 bytes of key id and 32 bytes of key, 42 in all. The size
  // is tested first, so the indexing after it stays in range.
  if (!key.ok() || key->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
    return Status::InvalidArgument("the update public key is no minisign Ed25519 key");
  const std::uint8_t* key_id = key->data() + 2;

  QM_ASSIGN_OR_RETURN(std::string sig_text, outer_text(signature_b64, "signature"));
  auto sig_lines = lines_of(sig_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: a comment that is not looked at, the file signature, the trusted
  // comment and the global signature.
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrusted.size()) != kTrusted)
    return Status::InvalidArgument("the signature is no minisign signature file");
  auto sig = decode_base64(sig_lines[1]);
  auto global = decode_base64(sig_lines[3]);
  // The file signature decodes to 2 + 8 + 64 = 74 bytes; the global one is a bare 64 bytes without
  // letters or key id.
  if (!sig.ok() || sig->size() != 2 + kKeyIdSize + crypto_sign_BYTES || !global.ok() ||
      global->size() != crypto_sign_BYTES)
    return Status::InvalidArgument("the signature is no minisign signature file");
  const std::uint8_t alg0 = (*sig)[0], alg1 = (*sig)[1];
  // Only the case of the second letter tells the two forms apart: "Ed" signs the file's bytes,
  // "ED" their hash.
  bool legacy = alg0 == 'E' && alg1 == 'd';
  bool prehashed = alg0 == 'E' && alg1 == 'D';
  if (!legacy && !prehashed) return Status::InvalidArgument("the signature uses an unknown algorithm");
  // The id is a label and proves nothing by itself. Comparing it early gives a clearer error than
  // a failed signature check would.
  if (sodium_memcmp(sig->data() + 2, key_id, kKeyIdSize) != 0)
    return Status::Corruption("the signature was made with another key than the update public key");

  Signature out{};
  std::copy_n(key_id + kKeyIdSize, out.public_key.size(), out.public_key.begin());
  std::copy_n(sig->data() + 2 + kKeyIdSize, out.file_signature.size(), out.file_signature.begin());
  std::copy_n(global->data(), out.global_signature.size(), out.global_signature.begin());
  out.prehashed = prehashed;
  out.trusted_comment = std::string(sig_lines[2].substr(kTrusted.size()));
  return out;
}

// Checks the file signature over `message` (the file's bytes, or their hash for a hashed
// signature), then the global signature, which covers the file signature and the trusted
// comment together.
Status check_signature(const Signature& s, std::span<const std::uint8_t> message) {
  if (crypto_sign_verify_detached(s.file_signature.data(), message.data(), message.size(), s.public_key.data()) != 0)
    return Status::Corruption("the signature does not match the downloaded file");
  // Rebuilds the message of the global signature: the 64 signature bytes, then the comment's text.
  // This ties the comment to this one file signature, so a comment taken from another signature
  // fails.
  std::vector<std::uint8_t> signed_comment(s.file_signature.begin(), s.file_signature.end());
  signed_comment.insert(signed_comment.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  s.public_key.data()) != 0)
    return Status::Corruption("the trusted comment of the signature does not verify");
  return Status::Ok();
}

using Digest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// The version a field of a trusted comment names, or "" when it names none.
std::string_view version_in_field(std::string_view field) {
  constexpr std::string_view kVersion = "version:";
  constexpr std::string_view kFile = "file:";
  constexpr std::string_view kDeb = ".deb";
  if (field.substr(0, kVersion.size()) == kVersion) return field.substr(kVersion.size());
  if (field.substr(0, kFile.size()) != kFile) return {};
  // "<package>_<version>_<arch>.deb": none of the three holds an underscore.
  std::string_view name = field.substr(kFile.size());
  if (name.size() <= kDeb.size() || name.substr(name.size() - kDeb.size()) != kDeb) return {};
  auto first = name.find('_');
  auto last = name.rfind('_');
  // In "app_1.2.3_amd64.deb" the underscores are at 3 and 9, so the result is the 5 characters
  // from 4, "1.2.3". Refused are an empty package name, fewer or more than two underscores, and an
  // empty architecture.
  if (first == std::string_view::npos || first == 0 || last == first || name.find('_', first + 1) != last ||
      last + 1 == name.size() - kDeb.size())
    return {};
  return name.substr(first + 1, last - first - 1);
}

}  // namespace

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_b64,
                       std::string_view public_key_b64) {
  QM_ASSIGN_OR_RETURN(Signature s, read_signature(signature_b64, public_key_b64));
  if (!s.prehashed) return check_signature(s, data);
  Digest digest{};
  // An unkeyed hash of the full 64 bytes. verify_minisign_file must use the same settings, or one
  // signature would pass in one function and fail in the other.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check_signature(s, digest);
}

// Reads the file from offset 0 to its end. The hashed form needs only one 64 KiB piece in memory
// at a time; the legacy form has to collect the whole file, because its signature is checked over
// all the bytes at once, and so it has a size limit.
Result<std::string> verify_minisign_file(int fd, std::string_view signature_b64, std::string_view public_key_b64) {
  QM_ASSIGN_OR_RETURN(Signature s, read_signature(signature_b64, public_key_b64));
  std::vector<std::uint8_t> bytes;
  crypto_generichash_state state;
  if (s.prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> piece(kReadPiece);
  if (!s.prehashed) {
    // Told before anything is read: one byte past the limit.
    auto past = os::read_at(fd, kLegacySignedLimit, piece.data(), 1);
    if (!past.ok()) return os::status_from_errno(past.error(), "the downloaded file could not be read");
    // A file of exactly the limit has its last byte at limit - 1, so this read finds nothing and
    // the file passes.
    if (*past != 0)
      return Status::InvalidArgument("a legacy minisign signature is checked only over files of at most " +
                                     std::to_string(kLegacySignedLimit) + " bytes; sign with the hashed form");
  }
  for (std::uint64_t offset = 0;;) {
    auto n = os::read_at(fd, offset, piece.data(), piece.size());
    if (!n.ok()) return os::status_from_errno(n.error(), "the downloaded file could not be read");
    // Only a read of zero bytes ends the loop. A short read is fine, since the offset moves by
    // what really came.
    if (*n == 0) break;
    offset += *n;
    if (s.prehashed)
      crypto_generichash_update(&state, piece.data(), *n);
    else if (offset <= kLegacySignedLimit)  // a file that grew meanwhile fails the signature
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    else
      return Status::Corruption("the signature does not match the downloaded file");
  }
  if (s.prehashed) {
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    QM_TRY(check_signature(s, digest));
  } else {
    QM_TRY(check_signature(s, bytes));
  }
  return std::move(s.trusted_comment);
}

// Passes when at least one tab-separated field names the version and no field names another. For
// 1.2.3, a comment with "file:app_1.2.3_amd64.deb" passes, and adding "version:1.2.2" makes it
// fail. Fields that name no version are skipped. Versions are compared as text, so "1.2.3+1" does
// not match "1.2.3".
Status check_trusted_version(std::string_view trusted_comment, std::string_view version) {
  bool named = false;
  bool other = false;
  for (std::string_view rest = trusted_comment;;) {
    auto tab = rest.find('\t');
    std::string_view v = version_in_field(rest.substr(0, tab));
    if (!v.empty()) (v == version ? named : other) = true;
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (named && !other) return Status::Ok();
  return Status::Corruption("the signature's trusted comment \"" + std::string(trusted_comment) +
                            "\" does not name the offered version " + std::string(version));
}

}  // namespace quillmar::updater
