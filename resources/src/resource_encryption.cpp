#include "quillmar/resources/resource_encryption.h"

#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::resources {

Status encrypt_file_job(crypto::SecretBytes key_text, const std::string& source, const std::string& destination,
                        std::string_view mime, std::string_view original_name) {
  const crypto::SecretBytes owned_text = std::move(key_text);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, decode_notebook_key_text(owned_text));
  return crypto::encrypt_file_to_chunk_file(source, destination, key, mime, original_name, {});
}

}  // namespace quillmar::resources
