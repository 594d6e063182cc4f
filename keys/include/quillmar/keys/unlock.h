#pragma once
// The cores of the key commands: argument guards, making the key material of a new
// notebook, opening key wraps by password or recovery key, changing the password and
// reissuing the recovery key. The blocking routines (Argon2id, AES-GCM) run on the
// blocking pool; the register and guard routines on the command task. Key material,
// passwords and display texts are held in SecretBytes and wiped on every path.
// Thread safety: pure functions apart from the key state they are passed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

inline constexpr Argon2Params kNewNotebookArgon2{65536, 3, 4};

// "invalid_notebook_id": empty or more than 256 Unicode scalar values.
Status check_notebook_id(const std::string& notebook_id);
// "notebook_kdf_params_out_of_range": 65536 <= m <= 131072, t >= 3, m*t <= 786432, 1 <= p <= 4.
Status check_argon2_params(const Argon2Params& params);
// "key_wrap_candidates_limit": more than 18 wraps in all.
Status check_candidate_count(std::size_t total);

// A wrap proven by the verify blob: the master key, or none.
std::optional<SecretBytes> open_key_wrap(const SecretBytes& wrapping_key, const EncryptedBlob& wrap,
                                         const EncryptedBlob& verify_blob);

// The password's key-encryption key; "hex decode error" or the Argon2 texts.
Result<SecretBytes> derive_password_kek(const std::string& salt_hex, const SecretBytes& password,
                                        const Argon2Params& params);
// Key hex of the master key, or "hex decode error", the Argon2 texts,
// "パスワードが正しくありません", "検証に失敗しました。データが破損している可能性があります".
Result<SecretBytes> unwrap_master_key_by_password(const std::string& salt_hex, const SecretBytes& password,
                                                  const EncryptedBlob& wrap, const EncryptedBlob& verify_blob,
                                                  const Argon2Params& params);
// The 32-byte recovery key typed as its display text; "リカバリーキーの形式が正しくありません"
// or "リカバリーキーは32バイトである必要があります".
Result<SecretBytes> recovery_key_from_display(const SecretBytes& display);
// Key hex, or the texts above, "リカバリーキーが正しくありません", or the verify-blob text.
Result<SecretBytes> unwrap_master_key_by_recovery_key(const SecretBytes& display, const EncryptedBlob& wrap,
                                                      const EncryptedBlob& verify_blob);

struct NotebookKeyMaterial {
  std::string salt_hex;
  Argon2Params argon2_params;
  EncryptedBlob password_wrapped_key;
  EncryptedBlob recovery_wrapped_key;
  EncryptedBlob verify_blob;
  SecretBytes master_key;
  SecretBytes recovery_display;
};
// New key material under `password` (Argon2id 65536/3/4); Argon2 or "encrypt error: {}" texts.
Result<NotebookKeyMaterial> create_notebook_key_material(const SecretBytes& password);

using CreatedNotebookKey = records::CreatedNotebookKey;
// Parks the recovery display for `window`, then registers the key; on a refusal the
// display is withdrawn. Limit codes, "notebook_key_already_registered", "notebook_key_pin_limit".
Result<CreatedNotebookKey> register_created_notebook_key(KeyState keys, PendingRecoveryDisplay& pending,
                                                         const std::string& notebook_id, NotebookKeyMaterial material,
                                                         const std::string& window);

// A new password wrap; "hex decode error", Argon2 texts, "現在のパスワードが正しくありません",
// the verify-blob text, "encrypt error: {}".
Result<EncryptedBlob> rewrap_password_key(const std::string& salt_hex, const SecretBytes& old_password,
                                          const SecretBytes& new_password, const Argon2Params& params,
                                          const EncryptedBlob& wrap, const EncryptedBlob& verify_blob);
// The plaintext of the password wrap, or none on any failure.
std::optional<SecretBytes> unwrap_master_key_with_password(const SecretBytes& password, const std::string& salt_hex,
                                                           const Argon2Params& params, const EncryptedBlob& wrap);
// "notebook_key_unresolved" or a limit code.
Status check_recovery_reissue(NotebookKeyIndex& index, PendingRecoveryDisplay& pending, const std::string& notebook_id,
                              const std::string& window);
using RegeneratedRecoveryKey = records::RegeneratedRecoveryKey;
// "notebook_key_unresolved", "invalid_master_key_format", "recovery_reissue_password_wrong",
// "encrypt error: {}", a limit code.
Result<RegeneratedRecoveryKey> reissue_recovery_key(NotebookKeyIndex& index, PendingRecoveryDisplay& pending,
                                                    const std::string& notebook_id, const std::string& window,
                                                    const std::optional<SecretBytes>& unwrapped);

}  // namespace quillmar::keys
