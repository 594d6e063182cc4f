#pragma once
// Attachment bytes into a notebook's encryption: a plain file streamed into an encrypted
// chunk file on the blocking pool, and bytes the interface already holds (as base64) written
// as one. The destination is replaced only once the new file is complete; paths are used as
// given (the interface names the files these commands write).
// Thread safety: free functions; two calls on the same destination race, the last one wins.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::resources {

// The blocking job of encrypt_file_to_v2. Takes the notebook's key text (moved in, wiped
// when the job ends), decodes it ("invalid_master_key_format") and streams `source` into
// the chunk file `destination`; the writer's texts pass through ("key must be 32 bytes,
// got {n}", "ソースファイルメタデータ取得エラー: ...", "ソースファイルオープンエラー: ...", ...).
Status encrypt_file_job(crypto::SecretBytes key_text, const std::string& source, const std::string& destination,
                        std::string_view mime, std::string_view original_name);

// The body of encrypt_resource_to_v2, on the thread that delivers the message: the key
// first ("notebook_key_unresolved", "invalid_master_key_format"), then `bytes_base64`
// (standard alphabet, padding required: "base64デコードエラー: {what}"), then the whole chunk
// file built in memory and moved over `destination` ("key must be 32 bytes, got {n}",
// "tmp書き込みエラー: ...", or the replacement's text). A refused rename is not waited for
// here: the replacement copies in place at once, since this thread serves every window.
Status encrypt_resource_bytes(NotebookKeyStates states, const std::optional<std::string>& notebook_id,
                              std::string_view bytes_base64, const std::string& destination, std::string_view mime,
                              std::string_view original_name);

}  // namespace quillmar::resources
