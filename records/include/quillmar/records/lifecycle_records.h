#pragma once
// Records of the database lifecycle, recovery and snapshot commands.
//
// `ExcludedNoteRow` is read from the `records` argument (all five array elements needed;
// `message` may be null) and written back as stored rows. The rest are write-only and
// always write every member, null for none. The answer of `notes_db_open` is an optional
// i32 (none: opened for writing; the newer user version: opened read-only), written with
// json::to_text(std::optional<std::int32_t>). Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

struct ExcludedNoteRow {
  std::string note_id;
  std::string note_path;
  std::string kind;  // "utf8", "blob_parse", "decrypt", "plaintext_parse", as the interface chose
  std::optional<std::string> message;
  std::string detected_at;  // interface's ISO 8601 text, compared as text for ordering
};

struct LiveSnapshot {
  std::vector<std::string> live_ids;
  std::vector<std::string> trashed_ids;
  std::int64_t live_count = 0;
};

struct HeaderVersionEntry {
  std::string folder;
  std::int32_t user_version = 0;  // header bytes 60..63, big-endian, as signed
  bool future = false;
  std::optional<std::string> name;  // looked up only when `future`
};

// `kind`: "not-encrypted", "body-readable", "body-unreadable", "key-mismatch",
// "key-check-undetermined"; `pages` goes with "key-mismatch", `reason` with the last.
struct RecoveryBodyProbe {
  std::string kind;
  std::optional<std::uint64_t> pages;
  std::optional<std::string> reason;
};

struct SnapshotCreateResult {
  std::string file_name;
  std::string mode;  // "normal", "compat", "publish-only"
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::ExcludedNoteRow> {
  using R = records::ExcludedNoteRow;
  static constexpr std::string_view kName = "ExcludedNoteRow";
  static constexpr auto kFields = std::make_tuple(
      required("note_id", &R::note_id), required("note_path", &R::note_path), required("kind", &R::kind),
      optional("message", &R::message), required("detected_at", &R::detected_at));
};

template <>
struct RecordTraits<records::LiveSnapshot> {
  using R = records::LiveSnapshot;
  static constexpr std::string_view kName = "LiveSnapshot";
  static constexpr auto kFields =
      std::make_tuple(required("live_ids", &R::live_ids), required("trashed_ids", &R::trashed_ids),
                      required("live_count", &R::live_count));
};

template <>
struct RecordTraits<records::HeaderVersionEntry> {
  using R = records::HeaderVersionEntry;
  static constexpr std::string_view kName = "HeaderVersionEntry";
  static constexpr auto kFields =
      std::make_tuple(required("folder", &R::folder), required("userVersion", &R::user_version),
                      required("future", &R::future), optional("name", &R::name));
};

template <>
struct RecordTraits<records::RecoveryBodyProbe> {
  using R = records::RecoveryBodyProbe;
  static constexpr std::string_view kName = "RecoveryBodyProbe";
  static constexpr auto kFields =
      std::make_tuple(required("kind", &R::kind), optional("pages", &R::pages), optional("reason", &R::reason));
};

template <>
struct RecordTraits<records::SnapshotCreateResult> {
  using R = records::SnapshotCreateResult;
  static constexpr std::string_view kName = "SnapshotCreateResult";
  static constexpr auto kFields = std::make_tuple(required("fileName", &R::file_name), required("mode", &R::mode));
};

}  // namespace quillmar::json
