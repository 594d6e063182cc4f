#include "quillmar/crypto/key_derivation.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cctype>
#include <cstdlib>

#include "quillmar/crypto/format_constants.h"
#include "quillmar/records/record.h"

namespace quillmar::crypto {

namespace {

std::string argon2_reason(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return "memory allocation error";
    default:
      break;
  }
  std::string text = argon2_error_message(code);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void write_argon2_params_json(std::string& out, const Argon2ParamsInput& params) { out += json::to_text(params); }

Result<SecretBytes> argon2id_derive_key(ByteView password, ByteView salt, const Argon2ParamsInput& p) {
  // Our own checks run first so that the reasons and their order do not depend on the
  // library; the product is taken in 32 bits on purpose.
  const std::uint32_t min_memory = 8u * p.p_cost;
  if (p.m_cost < 8 || p.m_cost < min_memory)
    return Status::InvalidArgument("argon2 params error: memory cost is too small");
  if (p.t_cost == 0) return Status::InvalidArgument("argon2 params error: time cost is too small");
  if (p.p_cost == 0) return Status::InvalidArgument("argon2 params error: not enough threads");
  if (p.p_cost >= (1u << 24)) return Status::InvalidArgument("argon2 params error: too many threads");
  SecretBytes out(kDerivedKeySize);
  const int rc = argon2id_hash_raw(p.t_cost, p.m_cost, p.p_cost, password.data(), password.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Status::Error("argon2 hash error: " + argon2_reason(rc));  // `out` wipes itself
  return out;
}

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info) {
  SecretBytes out(kDerivedKeySize);
  // Fetched once: a fetch takes the library's global lock and looks the name up, which
  // costs more than the derivation of one key (every chunk file opened derives one).
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool ok = ctx != nullptr;
  if (ok) {
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
      params[n++] =
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  }
  EVP_KDF_CTX_free(ctx);
  if (!ok) return Status::Error("hkdf error");  // `out` wipes itself
  return out;
}

Result<SecretBytes> derive_file_key(ByteView master_key, ByteView salt) {
  if (master_key.size() != kDerivedKeySize) {
    return Status::InvalidArgument("master_key must be 32 bytes, got " + std::to_string(master_key.size()));
  }
  Result<SecretBytes> key = hkdf_sha256(master_key, salt, as_bytes(kFileKeyLabel));
  if (!key.ok()) return Status::Error("file key derivation failed");
  return key;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The digest is fetched once, so that starting over costs no look-up.
struct Sha256::Ctx {
  EVP_MD* type = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
};

Sha256::Sha256() : ctx_(new Ctx) {
  if (ctx_->type == nullptr || ctx_->md == nullptr || EVP_DigestInit_ex2(ctx_->md, ctx_->type, nullptr) != 1)
    std::abort();
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_->md);
  EVP_MD_free(ctx_->type);
  delete ctx_;
}
void Sha256::update(ByteView data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  EVP_DigestInit_ex2(ctx_->md, ctx_->type, nullptr);
  return out;
}

Result<Mac> hmac_sha256(ByteView key, ByteView message) {
  // HMAC accepts any key length, including zero; a null pointer is refused, so pass a
  // valid one for the empty key and the empty message.
  static const std::uint8_t kEmpty = 0;
  Mac out{};
  std::size_t len = 0;
  const unsigned char* done =
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kEmpty : key.data(), key.size(),
                message.empty() ? &kEmpty : message.data(), message.size(), out.data(), out.size(), &len);
  if (done == nullptr || len != out.size()) {
    wipe(out.data(), out.size());
    return Status::Error("hmac error");
  }
  return out;
}

}  // namespace quillmar::crypto
