#pragma once
// Records that carry note updates in and save outcomes out.
//
// Readers: `NoteinfoMetaUpdate` and `MetaFieldApply` (elements of an `updates` list),
// `NoteBaseExpect` (the `expect` argument), `NoteSaveIfBase` (an element of a `saves` list:
// a row, its expected base, whether its tag list is written too and the note ids its body
// links to when its outgoing links are replaced with it) and `EncryptedNoteData` (the decrypted text of
// one note file, camelCase keys, read with json::read_text). An absent member and null
// are the same everywhere; whether "no value" keeps or clears a column is the applying
// command's rule. In array form a trailing run of optional fields may be missing.
// Writers: the save outcomes, keys in declaration order; `SaveIfBaseResult` leaves out
// its members without a value. Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/note_rows.h"
#include "quillmar/records/record.h"

namespace quillmar::records {

// New values for the note-information columns of one note; none keeps the stored value.
struct NoteinfoMetaUpdate {
  std::string id;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> line_spacing;
  std::optional<bool> is_liked;
  std::optional<bool> is_bookmarked;
  std::optional<std::string> label_ids;
  std::optional<std::string> facet_values;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> scheduled_at;
};

// One column of one note; `field` is checked against the writer's whitelist before use.
struct MetaFieldApply {
  std::string note_id;
  std::string field;
  std::optional<std::string> value_text;
  std::optional<bool> value_bool;
};

// The stored state an optimistic write expects; without `content_sha256` it never matches.
struct NoteBaseExpect {
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> content_sha256;
};

// One row of a batch of optimistic saves; `write_tags` also stores the row's tag list,
// which a body save otherwise keeps as stored; `link_targets`, when given, replaces the
// note's outgoing links once its row is written (left alone when the row is refused or
// unchanged).
struct NoteSaveIfBase {
  NoteRow row;
  NoteBaseExpect expect;
  bool write_tags = false;
  std::optional<std::vector<std::string>> link_targets;
};

// The plaintext document of one encrypted note file. Times are RFC 3339 texts.
struct EncryptedNoteData {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> is_pinned;
  std::optional<std::string> theme;
  std::string created_at;
  std::string updated_at;
};

// `status` is "written", "inserted" or "conflict"; the `db_` members go with "conflict".
struct SaveIfBaseResult {
  std::string status;
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> content_sha256;
  bool unchanged = false;
  std::optional<std::int64_t> db_updated_at;
  std::optional<std::string> db_content;
  std::optional<std::string> db_tags;
};

// `result` is "written", "cache-failed" or "skipped".
struct ContentAndCacheUpdateResult {
  std::string result;
  std::int64_t updated_at = 0;
  bool cache_future_mtime = false;
  bool cache_removed = false;
};

struct BulkInsertError {
  std::string path;
  std::string kind;  // "read", "blob_parse", "decrypt", "utf8", "plaintext_parse"
  std::string message;
};

struct BulkInsertEncryptedResult {
  std::uint64_t inserted = 0;
  std::vector<BulkInsertError> errors;
};

struct DecryptedBytes {
  std::string bytes_base64;  // standard alphabet, padded
  std::string mime_type;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::NoteinfoMetaUpdate> {
  using R = records::NoteinfoMetaUpdate;
  static constexpr std::string_view kName = "NoteinfoMetaUpdate";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), optional("member_folio_ids", &R::member_folio_ids),
                      optional("line_spacing", &R::line_spacing), optional("is_liked", &R::is_liked),
                      optional("is_bookmarked", &R::is_bookmarked), optional("label_ids", &R::label_ids),
                      optional("facet_values", &R::facet_values), defaulted("diary_pinned_at", &R::diary_pinned_at),
                      defaulted("scheduled_at", &R::scheduled_at));
};

template <>
struct RecordTraits<records::MetaFieldApply> {
  using R = records::MetaFieldApply;
  static constexpr std::string_view kName = "MetaFieldApply";
  static constexpr auto kFields =
      std::make_tuple(required("note_id", &R::note_id), required("field", &R::field),
                      defaulted("value_text", &R::value_text), defaulted("value_bool", &R::value_bool));
};

template <>
struct RecordTraits<records::NoteBaseExpect> {
  using R = records::NoteBaseExpect;
  static constexpr std::string_view kName = "NoteBaseExpect";
  static constexpr auto kFields =
      std::make_tuple(defaulted("updated_at", &R::updated_at), defaulted("content_sha256", &R::content_sha256));
};

template <>
struct RecordTraits<records::NoteSaveIfBase> {
  using R = records::NoteSaveIfBase;
  static constexpr std::string_view kName = "NoteSaveIfBase";
  static constexpr auto kFields =
      std::make_tuple(required("row", &R::row), required("expect", &R::expect), defaulted("writeTags", &R::write_tags),
                      defaulted("linkTargets", &R::link_targets));
};

template <>
struct RecordTraits<records::EncryptedNoteData> {
  using R = records::EncryptedNoteData;
  static constexpr std::string_view kName = "EncryptedNoteData";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), required("title", &R::title), required("content", &R::content),
                      defaulted("tags", &R::tags), defaulted("isPinned", &R::is_pinned), defaulted("theme", &R::theme),
                      required("createdAt", &R::created_at), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTraits<records::SaveIfBaseResult> {
  using R = records::SaveIfBaseResult;
  static constexpr std::string_view kName = "SaveIfBaseResult";
  static constexpr auto kFields =
      std::make_tuple(required("status", &R::status), omitted_if_none("updated_at", &R::updated_at),
                      omitted_if_none("content_sha256", &R::content_sha256), required("unchanged", &R::unchanged),
                      omitted_if_none("db_updated_at", &R::db_updated_at),
                      omitted_if_none("db_content", &R::db_content), omitted_if_none("db_tags", &R::db_tags));
};

template <>
struct RecordTraits<records::ContentAndCacheUpdateResult> {
  using R = records::ContentAndCacheUpdateResult;
  static constexpr std::string_view kName = "ContentAndCacheUpdateResult";
  static constexpr auto kFields = std::make_tuple(required("result", &R::result), required("updatedAt", &R::updated_at),
                                                  required("cacheFutureMtime", &R::cache_future_mtime),
                                                  required("cacheRemoved", &R::cache_removed));
};

template <>
struct RecordTraits<records::BulkInsertError> {
  using R = records::BulkInsertError;
  static constexpr std::string_view kName = "BulkInsertError";
  static constexpr auto kFields =
      std::make_tuple(required("path", &R::path), required("kind", &R::kind), required("message", &R::message));
};

template <>
struct RecordTraits<records::BulkInsertEncryptedResult> {
  using R = records::BulkInsertEncryptedResult;
  static constexpr std::string_view kName = "BulkInsertEncryptedResult";
  static constexpr auto kFields = std::make_tuple(required("inserted", &R::inserted), required("errors", &R::errors));
};

template <>
struct RecordTraits<records::DecryptedBytes> {
  using R = records::DecryptedBytes;
  static constexpr std::string_view kName = "DecryptedBytes";
  static constexpr auto kFields =
      std::make_tuple(required("bytes_base64", &R::bytes_base64), required("mime_type", &R::mime_type));
};

}  // namespace quillmar::json
