#include "quillmar/keys/unlock.h"

#include "crypto_adapter.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {
namespace {

constexpr char kVerifyFailed[] = "検証に失敗しました。データが破損している可能性があります";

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

SecretText key_hex_of(const SecretBytes& key) { return SecretText(cipher::encode_hex(key.data(), key.size())); }

bool verify_opens(const SecretBytes& key, const EncryptedBlob& verify_blob) {
  return cipher::open(key.data(), key.size(), verify_blob).ok();
}

}  // namespace

Status check_notebook_id(const std::string& notebook_id) {
  std::size_t n = count_scalar_values(notebook_id);
  if (n == 0 || n > 256) return Status::Error("invalid_notebook_id");
  return Status::Ok();
}

Status check_argon2_params(const Argon2Params& p) {
  bool ok = static_cast<std::uint32_t>(p.m_cost - 65536u) <= 65536u && p.t_cost >= 3 &&
            static_cast<std::uint64_t>(p.m_cost) * p.t_cost <= 786432u && p.p_cost >= 1 && p.p_cost <= 4;
  return ok ? Status::Ok() : Status::Error("notebook_kdf_params_out_of_range");
}

Status check_candidate_count(std::size_t total) {
  return total <= 18 ? Status::Ok() : Status::Error("key_wrap_candidates_limit");
}

std::optional<SecretBytes> open_key_wrap(const SecretBytes& wrapping_key, const EncryptedBlob& wrap,
                                         const EncryptedBlob& verify_blob) {
  auto key = cipher::open(wrapping_key.data(), wrapping_key.size(), wrap);
  if (!key.ok() || !verify_opens(*key, verify_blob)) return std::nullopt;
  return std::move(key).value();
}

Result<SecretText> unwrap_master_key_by_password(const std::string& salt_hex, const SecretText& password,
                                                 const EncryptedBlob& wrap, const EncryptedBlob& verify_blob,
                                                 const Argon2Params& params) {
  QM_ASSIGN_OR_RETURN(SecretBytes salt, cipher::decode_hex(salt_hex));
  QM_ASSIGN_OR_RETURN(SecretBytes wrapping, cipher::argon2id(password.str(), salt, params));
  auto key = cipher::open(wrapping.data(), wrapping.size(), wrap);
  if (!key.ok()) return Status::Error("パスワードが正しくありません");
  if (!verify_opens(*key, verify_blob)) return Status::Error(kVerifyFailed);
  return key_hex_of(*key);
}

Result<SecretBytes> recovery_key_from_display(const SecretText& display) {
  auto recovery = cipher::parse_recovery_display(display.str());
  if (!recovery.ok()) return Status::Error("リカバリーキーの形式が正しくありません");
  if (recovery->size() != 32) return Status::Error("リカバリーキーは32バイトである必要があります");
  return recovery;
}

Result<SecretText> unwrap_master_key_by_recovery_key(const SecretText& display, const EncryptedBlob& wrap,
                                                     const EncryptedBlob& verify_blob) {
  QM_ASSIGN_OR_RETURN(SecretBytes recovery, recovery_key_from_display(display));
  auto key = cipher::open(recovery.data(), recovery.size(), wrap);
  if (!key.ok()) return Status::Error("リカバリーキーが正しくありません");
  if (!verify_opens(*key, verify_blob)) return Status::Error(kVerifyFailed);
  return key_hex_of(*key);
}

Result<NotebookKeyMaterial> create_notebook_key_material(const SecretText& password) {
  SecretBytes salt = random_secret(16);
  SecretBytes master = random_secret(32);
  SecretBytes recovery = random_secret(32);
  QM_ASSIGN_OR_RETURN(SecretBytes password_key, cipher::argon2id(password.str(), salt, kNewNotebookArgon2));
  NotebookKeyMaterial m;
  QM_ASSIGN_OR_RETURN(m.password_wrapped_key, cipher::seal(password_key.data(), 32, master.data(), master.size()));
  QM_ASSIGN_OR_RETURN(m.recovery_wrapped_key, cipher::seal(recovery.data(), 32, master.data(), master.size()));
  const auto* label = reinterpret_cast<const std::uint8_t*>(cipher::kVerifyBlobLabel.data());
  QM_ASSIGN_OR_RETURN(m.verify_blob, cipher::seal(master.data(), 32, label, cipher::kVerifyBlobLabel.size()));
  m.salt_hex = cipher::encode_hex(salt.data(), salt.size());
  m.argon2_params = kNewNotebookArgon2;
  m.recovery_display = cipher::format_recovery_display(recovery.data());
  m.master_key = std::move(master);
  return m;
}

Result<CreatedNotebookKey> register_created_notebook_key(KeyState keys, PendingRecoveryDisplay& pending,
                                                         const std::string& notebook_id, NotebookKeyMaterial material,
                                                         const std::string& window) {
  QM_ASSIGN_OR_RETURN(std::string token,
                      issue_pending_recovery(pending, window, notebook_id, std::move(material.recovery_display)));
  Status registered = register_created_key(keys, notebook_id, material.master_key, window);
  if (!registered.ok()) {
    withdraw_pending_recovery(pending, token);
    return registered;
  }
  return CreatedNotebookKey{material.salt_hex, material.argon2_params, material.password_wrapped_key,
                            material.recovery_wrapped_key, material.verify_blob, token};
}

Result<EncryptedBlob> rewrap_password_key(const std::string& salt_hex, const SecretText& old_password,
                                          const SecretText& new_password, const Argon2Params& params,
                                          const EncryptedBlob& wrap, const EncryptedBlob& verify_blob) {
  QM_ASSIGN_OR_RETURN(SecretBytes salt, cipher::decode_hex(salt_hex));
  QM_ASSIGN_OR_RETURN(SecretBytes old_key, cipher::argon2id(old_password.str(), salt, params));
  auto master = cipher::open(old_key.data(), old_key.size(), wrap);
  if (!master.ok()) return Status::Error("現在のパスワードが正しくありません");
  if (!verify_opens(*master, verify_blob)) return Status::Error(kVerifyFailed);
  QM_ASSIGN_OR_RETURN(SecretBytes new_key, cipher::argon2id(new_password.str(), salt, params));
  return cipher::seal(new_key.data(), new_key.size(), master->data(), master->size());
}

std::optional<SecretBytes> unwrap_master_key_with_password(const SecretText& password, const std::string& salt_hex,
                                                           const Argon2Params& params, const EncryptedBlob& wrap) {
  auto salt = cipher::decode_hex(salt_hex);
  if (!salt.ok()) return std::nullopt;
  auto key = cipher::argon2id(password.str(), *salt, params);
  if (!key.ok()) return std::nullopt;
  auto master = cipher::open(key->data(), key->size(), wrap);
  if (!master.ok()) return std::nullopt;
  return std::move(master).value();
}

Status check_recovery_reissue(NotebookKeyIndex& index, PendingRecoveryDisplay& pending, const std::string& notebook_id,
                              const std::string& window) {
  if (!notebook_key_hex(index, notebook_id)) return Status::Error("notebook_key_unresolved");
  return precheck_pending_recovery(pending, window);
}

Result<RegeneratedRecoveryKey> reissue_recovery_key(NotebookKeyIndex& index, PendingRecoveryDisplay& pending,
                                                    const std::string& notebook_id, const std::string& window,
                                                    const std::optional<SecretBytes>& unwrapped) {
  auto hex = notebook_key_hex(index, notebook_id);
  if (!hex) return Status::Error("notebook_key_unresolved");
  auto registered = cipher::decode_hex(hex->str());
  if (!registered.ok()) return Status::Error("invalid_master_key_format");
  if (!unwrapped) return Status::Error("recovery_reissue_password_wrong");
  std::string_view a(reinterpret_cast<const char*>(unwrapped->data()), unwrapped->size());
  std::string_view b(reinterpret_cast<const char*>(registered->data()), registered->size());
  if (!cipher::equal_constant_time(a, b)) return Status::Error("recovery_reissue_password_wrong");
  SecretBytes recovery = random_secret(32);
  QM_ASSIGN_OR_RETURN(EncryptedBlob wrap,
                      cipher::seal(recovery.data(), recovery.size(), registered->data(), registered->size()));
  QM_ASSIGN_OR_RETURN(std::string token, issue_pending_recovery(pending, window, notebook_id,
                                                                cipher::format_recovery_display(recovery.data())));
  return RegeneratedRecoveryKey{std::move(wrap), std::move(token)};
}

}  // namespace quillmar::keys
