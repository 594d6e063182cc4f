/*
 * Creates, opens and rewraps the master key of a notebook. The master key is sealed once under a
 * key derived from the password with Argon2id and once under a random recovery key, while a verify
 * blob sealed under the master key itself shows whether an unwrapped key is the right one.
 * Unlocking therefore goes from secret to wrapping key to master key to verify blob. New recovery
 * keys are handed to the pending-recovery store, and callers get a token instead of the display
 * text.
 */
#include "quillmar/keys/unlock.h"

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/recovery_key.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {
namespace {

constexpr char kVerifyFailed[] = "検証に失敗しました。データが破損している可能性があります";

// Assumes UTF-8: a three-byte character such as 検 counts once, by its lead byte. Malformed input
// is not detected here.
std::size_t count_scalar_values(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts a character
  }
  return n;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes b(n);
  os::random_bytes(b.data(), b.size());
  return b;
}

// The decrypted content is dropped; what counts is that the blob opens under this key.
bool verify_opens(const SecretBytes& key, const EncryptedBlob& verify_blob) {
  return crypto::decrypt_blob(verify_blob, key).ok();
}

Result<SecretBytes> password_key(const std::string& salt_hex, const SecretBytes& password, const Argon2Params& params) {
  QM_ASSIGN_OR_RETURN(crypto::Bytes salt, crypto::decode_hex(salt_hex));
  return crypto::argon2id_derive_key(password, salt, params);
}

}  // namespace

// The limit is in characters, not bytes, so 256 three-byte characters pass although they take 768
// bytes.
Status check_notebook_id(const std::string& notebook_id) {
  std::size_t n = count_scalar_values(notebook_id);
  if (n == 0 || n > 256) return Status::Error("invalid_notebook_id");
  return Status::Ok();
}

Status check_argon2_params(const Argon2Params& p) {
  // The unsigned subtraction checks both ends at once: an m_cost below 65536 wraps to a huge value
  // and fails, leaving 65536 to 131072. The product is taken in 64 bits so that it cannot wrap,
  // and it caps t_cost at 12 for the smallest m_cost and at 6 for the largest.
  bool ok = static_cast<std::uint32_t>(p.m_cost - 65536u) <= 65536u && p.t_cost >= 3 &&
            static_cast<std::uint64_t>(p.m_cost) * p.t_cost <= 786432u && p.p_cost >= 1 && p.p_cost <= 4;
  return ok ? Status::Ok() : Status::Error(kKdfParamsOutOfRange);
}

Status check_candidate_count(std::size_t total) {
  return total <= 18 ? Status::Ok() : Status::Error("key_wrap_candidates_limit");
}

// A wrapping key that does not fit and an unwrapped key that fails the verify blob both give
// nullopt, so the caller cannot tell them apart. The result is the raw key, not hex.
std::optional<SecretBytes> open_key_wrap(const SecretBytes& wrapping_key, const EncryptedBlob& wrap,
                                         const EncryptedBlob& verify_blob) {
  auto key = crypto::decrypt_blob(wrap, wrapping_key);
  if (!key.ok() || !verify_opens(*key, verify_blob)) return std::nullopt;
  return std::move(key).value();
}

Result<SecretBytes> derive_password_kek(const std::string& salt_hex, const SecretBytes& password,
                                        const Argon2Params& params) {
  return password_key(salt_hex, password, params);
}

// Returns the master key as hex text. A bad salt or a failed derivation is passed on as its own
// error, separate from the message for a wrong password.
Result<SecretBytes> unwrap_master_key_by_password(const std::string& salt_hex, const SecretBytes& password,
                                                  const EncryptedBlob& wrap, const EncryptedBlob& verify_blob,
                                                  const Argon2Params& params) {
  QM_ASSIGN_OR_RETURN(SecretBytes wrapping, password_key(salt_hex, password, params));
  auto key = crypto::decrypt_blob(wrap, wrapping);
  if (!key.ok()) return Status::Error("パスワードが正しくありません");
  // The password was right if this is reached, since the wrap opened; a failure now means that
  // wrap and verify blob do not belong together, hence the different message.
  if (!verify_opens(*key, verify_blob)) return Status::Error(kVerifyFailed);
  return crypto::encode_hex_secret(*key);
}

Result<SecretBytes> recovery_key_from_display(const SecretBytes& display) {
  auto recovery = crypto::parse_recovery_key_display(crypto::as_text(display));
  if (!recovery.ok()) return Status::Error("リカバリーキーの形式が正しくありません");
  // The recovery key is used directly as the wrapping key, with no derivation step to bring it to
  // length.
  if (recovery->size() != 32) return Status::Error("リカバリーキーは32バイトである必要があります");
  return recovery;
}

// Same path as the password variant, but without salt and Argon2 parameters, because the parsed
// recovery key opens the wrap itself.
Result<SecretBytes> unwrap_master_key_by_recovery_key(const SecretBytes& display, const EncryptedBlob& wrap,
                                                      const EncryptedBlob& verify_blob) {
  QM_ASSIGN_OR_RETURN(SecretBytes recovery, recovery_key_from_display(display));
  auto key = crypto::decrypt_blob(wrap, recovery);
  if (!key.ok()) return Status::Error("リカバリーキーが正しくありません");
  if (!verify_opens(*key, verify_blob)) return Status::Error(kVerifyFailed);
  return crypto::encode_hex_secret(*key);
}

// Both wraps hold the same master key, so either secret alone is enough to unlock. Salt and
// parameters are returned with them because a later unlock must repeat the derivation exactly.
Result<NotebookKeyMaterial> create_notebook_key_material(const SecretBytes& password) {
  SecretBytes salt = random_secret(16);
  SecretBytes master = random_secret(32);
  SecretBytes recovery = random_secret(32);
  QM_ASSIGN_OR_RETURN(SecretBytes password_key, crypto::argon2id_derive_key(password, salt, kNewNotebookArgon2));
  NotebookKeyMaterial m;
  QM_ASSIGN_OR_RETURN(m.password_wrapped_key, crypto::encrypt_blob(master, password_key));
  QM_ASSIGN_OR_RETURN(m.recovery_wrapped_key, crypto::encrypt_blob(master, recovery));
  QM_ASSIGN_OR_RETURN(m.verify_blob, crypto::encrypt_blob(crypto::as_bytes(crypto::kVerifyBlobLabel), master));
  m.salt_hex = crypto::encode_hex(salt);
  m.argon2_params = kNewNotebookArgon2;
  m.recovery_display = crypto::format_recovery_key_display(recovery);
  // The move comes last, since all three blobs above are made with the master key.
  m.master_key = std::move(master);
  return m;
}

// The recovery display is stored before the key is registered, so a key is not registered without
// its recovery text waiting. The result carries wraps and token, but neither the master key nor
// the display text.
Result<CreatedNotebookKey> register_created_notebook_key(KeyState keys, PendingRecoveryDisplay& pending,
                                                         const std::string& notebook_id, NotebookKeyMaterial material,
                                                         const std::string& window) {
  QM_ASSIGN_OR_RETURN(std::string token,
                      issue_pending_recovery(pending, window, notebook_id, std::move(material.recovery_display)));
  Status registered = register_created_key(keys, notebook_id, material.master_key, window);
  if (!registered.ok()) {
    (void)withdraw_pending_recovery(pending, token);  // a poisoned registry keeps nothing new either way
    return registered;
  }
  return CreatedNotebookKey{material.salt_hex,
                            material.argon2_params,
                            material.password_wrapped_key,
                            material.recovery_wrapped_key,
                            material.verify_blob,
                            token};
}

// Changes only the password wrap. The new key uses the same salt and parameters, so the values
// already stored stay correct for the returned blob, and the recovery wrap and verify blob remain
// valid because the master key is unchanged.
Result<EncryptedBlob> rewrap_password_key(const std::string& salt_hex, const SecretBytes& old_password,
                                          const SecretBytes& new_password, const Argon2Params& params,
                                          const EncryptedBlob& wrap, const EncryptedBlob& verify_blob) {
  QM_ASSIGN_OR_RETURN(crypto::Bytes salt, crypto::decode_hex(salt_hex));
  QM_ASSIGN_OR_RETURN(SecretBytes old_key, crypto::argon2id_derive_key(old_password, salt, params));
  auto master = crypto::decrypt_blob(wrap, old_key);
  if (!master.ok()) return Status::Error("現在のパスワードが正しくありません");
  // Checked before sealing, so that a key that does not match the notebook is not wrapped under
  // the new password.
  if (!verify_opens(*master, verify_blob)) return Status::Error(kVerifyFailed);
  QM_ASSIGN_OR_RETURN(SecretBytes new_key, crypto::argon2id_derive_key(new_password, salt, params));
  return crypto::encrypt_blob(*master, new_key);
}

// Every failure becomes nullopt and no verify blob is consulted; reissue_recovery_key instead
// compares such a key with the registered one.
std::optional<SecretBytes> unwrap_master_key_with_password(const SecretBytes& password, const std::string& salt_hex,
                                                           const Argon2Params& params, const EncryptedBlob& wrap) {
  auto key = password_key(salt_hex, password, params);
  if (!key.ok()) return std::nullopt;
  auto master = crypto::decrypt_blob(wrap, *key);
  if (!master.ok()) return std::nullopt;
  return std::move(master).value();
}

// Runs the checks that need no password, so a caller can fail before the costly Argon2 derivation.
Status check_recovery_reissue(NotebookKeyIndex& index, PendingRecoveryDisplay& pending, const std::string& notebook_id,
                              const std::string& window) {
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> hex, notebook_key_hex(index, notebook_id));
  if (!hex) return Status::Error(kKeyUnresolved);
  return precheck_pending_recovery(pending, window);
}

Result<RegeneratedRecoveryKey> reissue_recovery_key(NotebookKeyIndex& index, PendingRecoveryDisplay& pending,
                                                    const std::string& notebook_id, const std::string& window,
                                                    const std::optional<SecretBytes>& unwrapped) {
  // The key is looked up again instead of relying on an earlier check_recovery_reissue.
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> hex, notebook_key_hex(index, notebook_id));
  if (!hex) return Status::Error(kKeyUnresolved);
  QM_ASSIGN_OR_RETURN(SecretBytes registered, crypto::decode_master_key_hex(crypto::as_text(*hex)));
  // Having the notebook open is not enough: the key unwrapped with the password must equal the
  // registered one. A missing value and a different key give the same error.
  if (!unwrapped || !crypto::constant_time_equal(*unwrapped, registered)) {
    return Status::Error("recovery_reissue_password_wrong");
  }
  SecretBytes recovery = random_secret(32);
  QM_ASSIGN_OR_RETURN(EncryptedBlob wrap, crypto::encrypt_blob(registered, recovery));
  // Issued after the wrap is sealed, so a failed encryption leaves no pending display behind.
  QM_ASSIGN_OR_RETURN(std::string token, issue_pending_recovery(pending, window, notebook_id,
                                                                crypto::format_recovery_key_display(recovery)));
  return RegeneratedRecoveryKey{std::move(wrap), std::move(token)};
}

}  // namespace quillmar::keys
