/*
 * Looks up notebook keys in the shared key index and decides whether two notebooks' keys allow a
 * preserve between them. The lookups lock the index and return copies of the hex text, so a caller
 * can keep a key after the lock is released. check_preserve_keys takes such copies and decodes
 * them to compare raw bytes.
 */
#include "quillmar/preserve/session_keys.h"

#include "quillmar/crypto/hex.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::preserve {
namespace {

constexpr std::size_t kMasterKeyBytes = 32;

// A missing entry and an entry with an empty key both come back as no key. The caller must hold
// the index lock.
OptionalKeyText key_text_in(const keys::NotebookKeyIndex::Map& map, const std::string& notebook_id) {
  auto it = map.entries.find(notebook_id);
  if (it == map.entries.end() || it->second.key_hex.empty()) return std::nullopt;
  return it->second.key_hex.clone();
}

}  // namespace

Result<OptionalKeyText> registered_key_text(keys::NotebookKeyIndex& index, const std::string& notebook_id) {
  auto map = index.state.lock();
  if (!map.ok()) return db::poisoned_lock_error();
  return key_text_in(**map, notebook_id);
}

// One lock covers both lookups, so the pair reflects a single state of the index.
Result<std::pair<OptionalKeyText, OptionalKeyText>> registered_key_texts(keys::NotebookKeyIndex& index,
                                                                         const std::string& first,
                                                                         const std::string& second) {
  auto map = index.state.lock();
  if (!map.ok()) return db::poisoned_lock_error();
  return std::make_pair(key_text_in(**map, first), key_text_in(**map, second));
}

// An unencrypted notebook succeeds with no key, while an encrypted one without a key fails, so the
// caller can tell "not needed" from "not available".
Result<OptionalKeyText> resolve_notebook_key_for_ref(keys::NotebookKeyIndex& index, const records::NotebookRef& ref) {
  auto map = index.state.lock();
  if (!map.ok()) return db::poisoned_lock_error();
  if (!ref.encrypted) return OptionalKeyText();
  OptionalKeyText key = key_text_in(**map, ref.notebook_id);
  if (!key) return Status::Error(keys::kKeyUnresolved);
  return key;
}

Result<crypto::SecretBytes> decode_master_key(crypto::ByteView key_text) {
  auto bytes = crypto::decode_master_key_hex(crypto::as_text(key_text));
  // A wrong length drops the decoded buffer, which wipes it.
  if (!bytes.ok() || bytes->size() != kMasterKeyBytes) return Status::Error(kInvalidMasterKeyFormat);
  return bytes;
}

Status check_preserve_keys(const records::NotebookRef& source, const std::string& dest_notebook_id, bool dest_encrypted,
                           const OptionalKeyText& source_key, const OptionalKeyText& dest_key) {
  // The same notebook on both sides is refused first, even when neither side is encrypted.
  if (dest_notebook_id == source.notebook_id) return Status::Error(kKeyCollision);
  if (!source.encrypted || !dest_encrypted) return Status::Ok();
  if (!source_key || !dest_key) return Status::Error(kAbortedLocked);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes a, decode_master_key(*source_key));
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes b, decode_master_key(*dest_key));
  // The decoded bytes are compared, not the text, and in constant time so that timing does not
  // show where they differ.
  if (crypto::constant_time_equal(a, b)) return Status::Error(kKeyCollision);
  return Status::Ok();
}

}  // namespace quillmar::preserve
