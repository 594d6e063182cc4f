#pragma once
// The blocking jobs of the thumbnail commands: a plain thumbnail written inside a notebook
// folder, and encrypted thumbnails of a plain or an encrypted source image.
// Thread safety: any thread; plain thumbnails for one destination take turns (they share
// its ".tmp" name), other calls are not coordinated.
#include <cstdint>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"
#include "quillmar/resources/resource_state.h"

namespace quillmar::resources {

inline constexpr std::string_view kThumbnailCancelled = "CANCELLED";
// Reached after the cancel check of each chunk of an encrypted source, before it is
// decrypted; tests cancel there, in the middle of a run.
inline constexpr std::string_view kThumbnailChunkPoint = "resources.thumbnail_chunk";

// "notebook_root_required" for a blank root (before any read), "ファイル読み込みエラー: {io}",
// the decoder's texts, then the destination folder's check against the root
// ("not_under_notebook_root" also for a destination without a folder,
// "notebook_root_not_writable", "notebook_root_unverified: {io}", "dir_create_failed: {io}"),
// "JPEGエンコードエラー: ...", and the system's text alone when "<dest>.tmp" cannot be
// written or renamed (it is removed then). The ".tmp" file is fsynced before its rename.
Status plain_thumbnail_job(const std::string& source, const std::string& dest, std::uint32_t max_size,
                           const std::string& notebook_root);

// Reads `source` whole ("ファイル読み込みエラー: {io}"), makes its thumbnail and writes it
// under `key` as a chunk file ("image/jpeg", "thumbnail.jpg"; the writer's texts pass
// through). Answers the JPEG's length.
Result<std::uint64_t> write_encrypted_thumbnail(const std::string& source, const std::string& dest,
                                                crypto::ByteView key, std::uint32_t max_size);

// Decodes the key text ("invalid_master_key_format"; it and the key are wiped on every
// path), then write_encrypted_thumbnail.
Result<std::uint64_t> encrypted_thumbnail_job(crypto::SecretBytes key_text, const std::string& source,
                                              const std::string& dest, std::uint32_t max_size);

// As encrypted_thumbnail_job for an encrypted source (a chunk file, else the older JSON
// format) under `key` (wiped when the job ends). The cancel flag is read before the source
// is read and before each chunk: "CANCELLED", nothing written. A declared plain size that
// the file cannot hold or memory cannot take is refused with a text.
Result<std::uint64_t> encrypted_thumbnail_from_encrypted_job(const std::string& source, crypto::SecretBytes key,
                                                             const std::string& dest,
                                                             const ThumbnailCancelState& cancel,
                                                             std::uint32_t max_size);

}  // namespace quillmar::resources
