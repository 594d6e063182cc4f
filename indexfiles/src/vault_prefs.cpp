/*
 * Reads, replaces and first creates one preferences file in a vault folder, with the content tag
 * as its version. A caller reads the bytes and tag, then hands the tag back to replace exactly
 * that version. Replacing refuses an absent file and creating refuses a present one. No lock is
 * taken here, so competing replacers must be kept apart by the caller.
 */
#include "quillmar/indexfiles/vault_prefs.h"

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"

namespace quillmar::indexfiles {

using records::VaultPrefsReadResult;

Result<VaultPrefsReadResult> read_vault_prefs(const std::string& vault) {
  QM_ASSIGN_OR_RETURN(TaggedFile file,
                      read_tagged_file(os::join(vault, kVaultPrefsName), kVaultPrefsLimit, "vault_prefs"));
  VaultPrefsReadResult out;
  out.exists = file.bytes.has_value();
  if (file.bytes) out.bytes = std::vector<std::uint8_t>(file.bytes->begin(), file.bytes->end());
  out.tag = std::move(file.tag);
  return out;
}

Result<std::string> write_vault_prefs_cas(const std::string& vault, const std::string& content,
                                          const std::string& expected_tag) {
  const std::string target = os::join(vault, kVaultPrefsName);
  QM_ASSIGN_OR_RETURN(TaggedFile current, read_tagged_file(target, kVaultPrefsLimit, "vault_prefs"));
  if (!current.bytes) return Status::Error("vault_prefs_absent");
  if (current.tag != expected_tag) return Status::Error("vault_prefs_cas_conflict");
  Status st = os::atomic_write_file(target, content, ".tmp");
  if (!st.ok()) return Status::Error("vault_prefs_write_failed: " + os_error_of(st));
  return content_tag(content);
}

Result<std::string> create_vault_prefs(const std::string& vault, const std::string& content) {
  const std::string target = os::join(vault, kVaultPrefsName);
  // Only an early answer; the rename that refuses to replace settles a race between creators.
  if (os::exists(target)) return Status::Error("vault_prefs_exists");
  // The random part keeps concurrent creators off each other's temporary file.
  const std::string temp = target + "." + os::random_hex(8) + ".tmp";
  Status st = os::write_new_file(temp, content);
  if (st.ok()) st = os::rename_noreplace(temp, target);
  if (!st.ok()) {
    (void)os::remove_file(temp);
    // An already-exists code could also come from opening the temporary file, so the failed step
    // is checked too.
    if (st.code() == StatusCode::kAlreadyExists && describe_write_failure(st).step == WriteStep::kRename) {
      return Status::Error("vault_prefs_exists");
    }
    return Status::Error("vault_prefs_create_failed: " + os_error_of(st));
  }
  return content_tag(content);
}

}  // namespace quillmar::indexfiles
