/*
 * Encrypts a resource into a chunk file, either from a source file with a key text already in hand
 * or from base64 bytes with the notebook's key looked up.
 */
#include "quillmar/resources/resource_encryption.h"

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/records/base64.h"

namespace quillmar::resources {

Status encrypt_file_job(crypto::SecretBytes key_text, const std::string& source, const std::string& destination,
                        std::string_view mime, std::string_view original_name) {
  // Moved into a local so that the key text is released when this function returns.
  const crypto::SecretBytes owned_text = std::move(key_text);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, decode_notebook_key_text(owned_text));
  return crypto::encrypt_file_to_chunk_file(source, destination, key, mime, original_name, {});
}

Status encrypt_resource_bytes(NotebookKeyStates states, const std::optional<std::string>& notebook_id,
                              std::string_view bytes_base64, const std::string& destination, std::string_view mime,
                              std::string_view original_name) {
  // Stays in force until the function returns, so it has to be set before the file is written
  // below.
  const os::ScopedReplaceSwitch no_rename_waits(os::ReplaceSwitch::SKIP_RENAME_RETRY);
  // Resolved before the base64 is decoded, so a missing key is reported first.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(states, notebook_id, KeyBytesSource::kDirect));
  auto bytes = decode_base64(bytes_base64);
  if (!bytes.ok()) return Status::InvalidArgument("base64デコードエラー: " + bytes.status().message());
  return crypto::write_chunk_file_from_bytes(*bytes, destination, key, mime, original_name);
}

}  // namespace quillmar::resources
