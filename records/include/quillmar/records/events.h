#pragma once
// Names and payloads of the events the back end emits to the windows.
//
// An `Event` is the name copied unchanged plus the payload as compact JSON text, ready for
// AppHandle::emit_to/emit_all. Record payloads are written in declaration order; the
// payloads that are built as JSON values (`NotebookIdPayload`, `ResourceEncryptErrorPayload`
// and the object sealed inside it) print their keys in ascending order; the two text
// payloads are one JSON string. Progress events use underscores, state events hyphens.
// Serialising into memory cannot fail. Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/key_records.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/record.h"

namespace quillmar::records {

inline constexpr std::string_view kBatchRekeyProgress = "batch_rekey_progress";
inline constexpr std::string_view kBatchEncryptProgress = "batch_encrypt_progress";
inline constexpr std::string_view kBatchEncryptChunkProgress = "batch_encrypt_chunk_progress";
inline constexpr std::string_view kMigrateV4Progress = "migrate_v4_progress";
inline constexpr std::string_view kMigratePhase3Progress = "migrate_phase3_progress";
inline constexpr std::string_view kBatchCopyProgress = "batch_copy_progress";
inline constexpr std::string_view kFolderScanProgress = "folder_scan_progress";
inline constexpr std::string_view kPreserveHoldRequest = "preserve-hold-request";
inline constexpr std::string_view kPreserveHoldRelease = "preserve-hold-release";
inline constexpr std::string_view kPreserveFinalizeWaiting = "preserve-finalize-waiting";
inline constexpr std::string_view kNotesDbRecoveryEnded = "notes-db-recovery-ended";
inline constexpr std::string_view kExternalNotesDbChanged = "external-notes-db-changed";
inline constexpr std::string_view kNotebookKeyRevoked = "notebook-key-revoked";
inline constexpr std::string_view kResourceEncryptError = "resource-encrypt-error";

struct Event {
  std::string name;
  std::string payload_json;
};

struct ProgressPayload {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

struct ChunkProgressPayload {
  std::uint64_t chunks_done = 0;
  std::uint64_t grand_total_chunks = 0;
};

struct FolderScanProgressPayload {
  std::uint64_t files_found = 0;
};

struct FinalizeWaitingPayload {
  std::string session_id;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t limit_ms = 60000;
};

struct NotebookIdPayload {
  std::string notebook_id;
};

// The plaintext sealed into `ResourceEncryptErrorPayload::sealed`: where the content of a
// file that could not be stored encrypted was kept (`path` none when `kind` is "none").
struct ResourceEncryptErrorSealed {
  std::string file_name;
  std::optional<std::string> path;
};

struct ResourceEncryptErrorPayload {
  std::string kind;  // "rescued", "temp" or "none"
  std::string notebook_root;
  std::optional<EncryptedBlob> sealed;  // none when sealing failed
};

// The compact JSON text to seal (keys sorted: `fileName`, `path`).
std::string sealed_text(const ResourceEncryptErrorSealed& content);

// Event constructors.
template <class Payload>
Event make_event(std::string_view name, const Payload& payload) {
  return Event{std::string(name), json::to_text(payload)};
}
Event make_event(std::string_view name, const NotebookIdPayload& payload);
Event make_event(std::string_view name, const ResourceEncryptErrorPayload& payload);
// "preserve-hold-release" (a session id) and "notes-db-recovery-ended" (a folder path).
Event make_text_event(std::string_view name, std::string_view text);

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::ProgressPayload> {
  using R = records::ProgressPayload;
  static constexpr std::string_view kName = "ProgressPayload";
  static constexpr auto kFields = std::make_tuple(required("completed", &R::completed), required("total", &R::total));
};

template <>
struct RecordTraits<records::ChunkProgressPayload> {
  using R = records::ChunkProgressPayload;
  static constexpr std::string_view kName = "ChunkProgressPayload";
  static constexpr auto kFields =
      std::make_tuple(required("chunks_done", &R::chunks_done), required("grand_total_chunks", &R::grand_total_chunks));
};

template <>
struct RecordTraits<records::FolderScanProgressPayload> {
  using R = records::FolderScanProgressPayload;
  static constexpr std::string_view kName = "FolderScanProgressPayload";
  static constexpr auto kFields = std::make_tuple(required("files_found", &R::files_found));
};

template <>
struct RecordTraits<records::FinalizeWaitingPayload> {
  using R = records::FinalizeWaitingPayload;
  static constexpr std::string_view kName = "FinalizeWaitingPayload";
  static constexpr auto kFields = std::make_tuple(
      required("sessionId", &R::session_id), required("elapsedMs", &R::elapsed_ms), required("limitMs", &R::limit_ms));
};

template <>
struct RecordTraits<records::NotebookIdPayload> {
  using R = records::NotebookIdPayload;
  static constexpr std::string_view kName = "NotebookIdPayload";
  static constexpr auto kFields = std::make_tuple(required("notebookId", &R::notebook_id));
};

template <>
struct RecordTraits<records::ResourceEncryptErrorSealed> {
  using R = records::ResourceEncryptErrorSealed;
  static constexpr std::string_view kName = "ResourceEncryptErrorSealed";
  static constexpr auto kFields = std::make_tuple(required("fileName", &R::file_name), optional("path", &R::path));
};

template <>
struct RecordTraits<records::ResourceEncryptErrorPayload> {
  using R = records::ResourceEncryptErrorPayload;
  static constexpr std::string_view kName = "ResourceEncryptErrorPayload";
  static constexpr auto kFields = std::make_tuple(
      required("kind", &R::kind), required("notebookRoot", &R::notebook_root), optional("sealed", &R::sealed));
};

}  // namespace quillmar::json
