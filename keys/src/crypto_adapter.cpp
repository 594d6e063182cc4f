/*
 * Implements the key handling primitives on OpenSSL and libargon2: wiping, hex, AES-256-GCM,
 * Argon2id, HMAC, HKDF and the printable recovery key. Stored blobs go through seal and open,
 * which add the hex coding and length checks around the raw gcm_encrypt and gcm_decrypt. Secrets
 * travel in SecretBytes or SecretText, so early returns release them through those types. Expected
 * failures come back as a Status or false, while an HKDF failure aborts the process. No state is
 * shared between calls.
 */
#include "crypto_adapter.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "quillmar/platform/random.h"

namespace quillmar::keys {

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away. A null pointer or zero length does nothing.
void wipe_bytes(void* data, std::size_t n) {
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}
void wipe_string(std::string& s) {
  // Covers the capacity and not just the size: a string cut from 40 characters to 10 still has the
  // old tail in its buffer. The wipe must come before clear(), and it reaches only the current
  // buffer, not ones left behind by earlier growth.
  wipe_bytes(s.data(), s.capacity());
  s.clear();
}
void wipe_vector(std::vector<std::uint8_t>& v) {
  wipe_bytes(v.data(), v.capacity());
  v.clear();
}

namespace cipher {
namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
const char kOpenFailed[] = "復号化に失敗しました（キーまたはデータが不正）";

// Returns 0 to 15, or -1 for a character that is not a hex digit, so callers must test the sign
// before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Frees the cipher context on each return path, which lets the functions below leave at the first
// failed call.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
}  // namespace

std::string encode_hex(const std::uint8_t* data, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

// Two digits make one byte: "3f" gives 3 and 15, and (3 << 4) | 15 is 63. Empty text is valid and
// yields an empty buffer.
Result<SecretBytes> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Status::Error("hex decode error");
  SecretBytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Status::Error("hex decode error");  // `out` wipes itself
    out.data()[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

// `out` must have room for n + 16 bytes. The caller must never repeat a nonce under the same key,
// since GCM loses both secrecy and authenticity then. The cipher is chosen first, then the nonce
// length, and only then are key and nonce loaded, because the length must be known when the nonce
// is read.
Status gcm_encrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
                   const std::uint8_t* plain, std::size_t n, std::uint8_t* out) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) {
    return Status::Error("encrypt error: aead::Error");
  }
  // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
  // not encrypted. They must be fed before any plaintext.
  if (aad_len > 0 && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_len)) != 1) {
    return Status::Error("encrypt error: aead::Error");
  }
  if (n > 0 && EVP_EncryptUpdate(ctx.get(), out, &len, plain, static_cast<int>(n)) != 1) {
    return Status::Error("encrypt error: aead::Error");
  }
  // GCM adds no padding, so the final call writes nothing and the tag can go directly behind the n
  // ciphertext bytes. The tag exists only after finalising.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out + n) != 1) {
    return Status::Error("encrypt error: aead::Error");
  }
  return Status::Ok();
}

// Splits the input into body and tag: with n = 48 the body is 32 bytes and `out` needs room for
// 32. Plaintext reaches `out` before the tag is checked, so the contents must not be used unless
// the result is true.
bool gcm_decrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
                 const std::uint8_t* cipher_and_tag, std::size_t n, std::uint8_t* out) {
  if (n < kTagLen) return false;
  std::size_t body = n - kTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) {
    return false;
  }
  if (aad_len > 0 && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_len)) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, cipher_and_tag, static_cast<int>(body)) != 1) return false;
  // A local copy is needed because the control call takes a non-const pointer, while the input is
  // const.
  std::uint8_t tag[kTagLen];
  std::copy(cipher_and_tag + body, cipher_and_tag + n, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx.get(), out + body, &len) != 1) {
    // The tag did not match, so the unauthenticated plaintext already written is wiped before the
    // caller can see it.
    wipe_bytes(out, body);
    return false;
  }
  return true;
}

Result<EncryptedBlob> seal(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* plain, std::size_t n) {
  if (key_len != 32) return Status::Error("encrypt error: aead::Error");
  std::uint8_t nonce[kNonceLen];
  // A new random nonce for each call is what allows the same key to seal many values; it is stored
  // beside the ciphertext because open needs it.
  os::random_bytes(nonce, sizeof nonce);
  std::vector<std::uint8_t> out(n + kTagLen);
  QM_TRY(gcm_encrypt(key, nonce, nullptr, 0, plain, n, out.data()));
  return EncryptedBlob{encode_hex(nonce, kNonceLen), encode_hex(out.data(), out.size())};
}

// The nonce is checked before the ciphertext is decoded, so a blob wrong in both reports the nonce
// error. A 96-digit ciphertext decodes to 48 bytes and opens to 32.
Result<SecretBytes> open(const std::uint8_t* key, std::size_t key_len, const EncryptedBlob& blob) {
  QM_ASSIGN_OR_RETURN(SecretBytes nonce, decode_hex(blob.nonce));
  if (nonce.size() != kNonceLen) {
    return Status::Error("nonce must be 12 bytes, got " + std::to_string(nonce.size()));
  }
  QM_ASSIGN_OR_RETURN(SecretBytes body, decode_hex(blob.ciphertext));
  // A wrong key length and a body shorter than the tag share the text of a failed authentication.
  // The check also keeps the subtraction below from wrapping around.
  if (key_len != 32 || body.size() < kTagLen) return Status::Error(kOpenFailed);
  SecretBytes plain(body.size() - kTagLen);
  if (!gcm_decrypt(key, nonce.data(), nullptr, 0, body.data(), body.size(), plain.data())) {
    return Status::Error(kOpenFailed);
  }
  return plain;
}

Result<SecretBytes> argon2id(std::string_view password, const SecretBytes& salt, const Argon2Params& params) {
  if (params.m_cost < 8) return Status::Error("argon2 params error: memory cost is too small");
  if (params.t_cost < 1) return Status::Error("argon2 params error: time cost is too small");
  if (params.p_cost < 1) return Status::Error("argon2 params error: not enough threads");
  // Argon2 needs at least 8 memory blocks per lane: with p_cost 4, an m_cost of 16 is refused and
  // 32 is the smallest accepted.
  if (params.m_cost < 8 * params.p_cost) return Status::Error("argon2 params error: memory cost is too small");
  SecretBytes out(32);
  int rc = argon2id_hash_raw(params.t_cost, params.m_cost, params.p_cost, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    wipe_bytes(out.data(), out.size());
    std::string reason = argon2_error_message(rc);
    // These three causes get fixed wording in place of the library's own; other codes keep the
    // text of argon2_error_message.
    if (rc == ARGON2_SALT_TOO_SHORT) reason = "salt is too short";
    else if (rc == ARGON2_SALT_TOO_LONG) reason = "salt is too long";
    else if (rc == ARGON2_PWD_TOO_LONG) reason = "password is too long";
    return Status::Error("argon2 hash error: " + reason);
  }
  return out;
}

void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg, std::size_t n,
                 std::uint8_t out[32]) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), msg, n, out, &len);
}

// The length comparison does return early, so lengths are not hidden, only where the contents
// differ. Empty inputs are equal without calling CRYPTO_memcmp.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretText format_recovery_display(const std::uint8_t key[32]) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  // 64 digits plus 7 separators make 71 characters. Reserving them at once avoids regrowth, which
  // would leave part of the key in a released buffer.
  out.reserve(71);
  for (int i = 0; i < 32; ++i) {
    // Four bytes are eight digits, so a dash goes before bytes 4, 8 and so on up to 28, and none
    // at either end.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kUpper[key[i] >> 4]);
    out.push_back(kUpper[key[i] & 0xF]);
  }
  return SecretText(std::move(out));
}

Result<SecretBytes> parse_recovery_display(std::string_view text) {
  SecretText digits;
  // Digits never outnumber the input characters, so this reservation rules out reallocation and
  // with it stray copies of the key. The length is not checked here: any even number of hex digits
  // is decoded.
  digits.mutable_str().reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    digits.mutable_str().push_back(c);
  }
  return decode_hex(digits.str());
}

}  // namespace cipher
}  // namespace quillmar::keys

#include <openssl/core_names.h>
#include <openssl/kdf.h>

namespace quillmar::keys::cipher {

SecretBytes hkdf_sha256(const SecretBytes& ikm, std::string_view info, std::size_t out_len) {
  SecretBytes out(out_len);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so ours can be dropped at once; freeing
  // null is harmless.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) std::abort();  // the default provider always has HKDF
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) std::abort();
  return out;
}

}  // namespace quillmar::keys::cipher
