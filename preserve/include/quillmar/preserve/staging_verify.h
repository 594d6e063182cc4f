#pragma once
// The proof that a staging copy opens under the destination notebook's key: the verify
// blob of its ".notebookinfo", then a walk of the folder (links never followed) that
// decrypts note files whole and resource files at their first and last chunk, recording
// at most 20 failures by kind. Nothing is written. Fault points: "preserve.verify.list"
// (each folder listing; an armed errno fails it) and "preserve.verify.file" (before each
// file is checked). Plaintexts are wiped as soon as each check is done.
// Thread safety: free functions without shared state; run on one blocking thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::preserve {

using records::StagingDecryptVerifyStats;
using records::StagingVerifyFailureKind;

inline constexpr std::size_t kMaxRecordedFailures = 20;
inline constexpr std::size_t kGuardEveryFiles = 64;

// Pass with the bytes read, or the kind of failure.
struct FileCheck {
  std::optional<StagingVerifyFailureKind> failure;
  std::uint64_t bytes = 0;
};

enum class StagingFileClass { kSkip, kFull, kPartial };
// How a file of the copy is checked, judged by its path relative to the staging folder.
StagingFileClass classify_staging_file(std::string_view rel_path);

// The nonce decodes to 12 bytes and the ciphertext to at least 16 (both even-length hex).
bool encrypted_blob_shape_ok(const crypto::EncryptedBlob& blob);

// None when ".notebookinfo" carries a verify blob sealed with `key`; else
// "notebookinfo-unreadable" or "notebookinfo-key-mismatch".
std::optional<std::string> check_staging_notebookinfo_key(const std::string& staging, crypto::ByteView key);

// Chunk `index` of an open chunk file, which must decrypt to `expected` bytes.
FileCheck verify_chunk_at(const os::File& file, const crypto::ChunkFileHeader& header, crypto::ByteView key,
                          std::uint32_t index, std::uint64_t expected);
// A chunk file's geometry, header, meta and first and last chunk under `key`; a file
// that opens under `source_key` instead is told apart.
FileCheck verify_staging_file(const std::string& path, crypto::ByteView key,
                              const std::optional<crypto::ByteView>& source_key);

// None to go on, else the reason that ends the walk.
using VerifyGuard = std::function<std::optional<std::string>()>;
// The walk; "verify_invalid_key" for a key that is not 32 bytes, or the guard's reason.
Result<StagingDecryptVerifyStats> verify_staging_tree(const std::string& staging, crypto::ByteView key,
                                                      const std::optional<crypto::ByteView>& source_key,
                                                      const VerifyGuard& guard);

// "staging_verify_failed: count=N kind:relPath ..." naming the first five failures.
std::string format_verify_failures(const StagingDecryptVerifyStats& stats);

void register_staging_verify_commands(shell::CommandTable& table);

}  // namespace quillmar::preserve
