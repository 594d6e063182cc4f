#pragma once
// Folio, facet, custom-order, note-link and diary-calendar records.
//
// Keys are the snake_case column names. Readers check JSON kinds only: that `column`
// names an updatable folio column or that `options` holds a JSON array is the command's
// check. `pinned_note_ids` and `options` are JSON text inside a string, never nested
// arrays. Folio and facet `created_at`/`updated_at` are texts carried unchanged; the
// other times are i64 milliseconds. The encrypted name/emoji pairs are opaque and stored
// as given. Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/record.h"

namespace quillmar::records {

// All 17 columns of `folios`. An array needs the first 14 elements; the last three may be
// cut off.
struct FolioRow {
  std::string id;
  std::string notebook_id;
  std::string name;  // empty while the name is stored encrypted
  std::optional<std::string> parent_id;
  std::optional<std::string> emoji;
  std::optional<std::string> color;
  std::optional<std::string> pinned_note_ids;
  std::optional<std::string> encrypted_name_nonce;
  std::optional<std::string> encrypted_name_ciphertext;
  std::optional<std::string> encrypted_emoji_nonce;
  std::optional<std::string> encrypted_emoji_ciphertext;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> view_mode;
  std::optional<std::string> sort_mode;
  std::optional<std::int64_t> trashed_at;
};

struct FacetDefinitionRow {
  std::string id;
  std::string notebook_id;
  std::string name;
  std::string options;  // JSON array text of option labels
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

// One folio column assignment: `is_int` picks `value_int` or `value_text`; a chosen value
// without one means SQL NULL.
struct FolioColumnUpdate {
  std::string column;
  std::optional<std::string> value_text;
  std::optional<std::int64_t> value_int;
  bool is_int = false;
};

struct NoteLinkRow {
  std::string source_id;
  std::string target_id;
};

struct BacklinkRow {
  std::string id;
  std::string title;
  std::string preview;
};

struct CustomOrderRank {
  std::string note_id;
  std::int64_t sort_order = 0;
};

struct DiaryCalendarMetaRow {
  std::string id;
  std::int64_t created_at = 0;
  std::optional<std::string> scheduled_at;
  std::string preview;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> label_ids;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> thumbnail_src;
  std::optional<std::string> thumbnail_resource_id;
  std::int64_t updated_at = 0;
};

struct DiaryCalendarMetaSinceRow {
  std::string id;
  std::int64_t created_at = 0;
  std::optional<std::string> scheduled_at;
  std::string preview;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> label_ids;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> thumbnail_src;
  std::optional<std::string> thumbnail_resource_id;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> trashed_at;  // none for a live note
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::FolioRow> {
  using R = records::FolioRow;
  static constexpr std::string_view kName = "FolioRow";
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("notebook_id", &R::notebook_id), required("name", &R::name),
      optional("parent_id", &R::parent_id), optional("emoji", &R::emoji), optional("color", &R::color),
      optional("pinned_note_ids", &R::pinned_note_ids), optional("encrypted_name_nonce", &R::encrypted_name_nonce),
      optional("encrypted_name_ciphertext", &R::encrypted_name_ciphertext),
      optional("encrypted_emoji_nonce", &R::encrypted_emoji_nonce),
      optional("encrypted_emoji_ciphertext", &R::encrypted_emoji_ciphertext), required("sort_order", &R::sort_order),
      required("created_at", &R::created_at), required("updated_at", &R::updated_at),
      defaulted("view_mode", &R::view_mode), defaulted("sort_mode", &R::sort_mode),
      defaulted("trashed_at", &R::trashed_at));
};

template <>
struct RecordTraits<records::FacetDefinitionRow> {
  using R = records::FacetDefinitionRow;
  static constexpr std::string_view kName = "FacetDefinitionRow";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), required("notebook_id", &R::notebook_id), required("name", &R::name),
                      required("options", &R::options), required("sort_order", &R::sort_order),
                      required("created_at", &R::created_at), required("updated_at", &R::updated_at));
};

template <>
struct RecordTraits<records::FolioColumnUpdate> {
  using R = records::FolioColumnUpdate;
  static constexpr std::string_view kName = "FolioColumnUpdate";
  static constexpr auto kFields =
      std::make_tuple(required("column", &R::column), defaulted("value_text", &R::value_text),
                      defaulted("value_int", &R::value_int), defaulted("is_int", &R::is_int));
};

template <>
struct RecordTraits<records::NoteLinkRow> {
  using R = records::NoteLinkRow;
  static constexpr std::string_view kName = "NoteLinkRow";
  static constexpr auto kFields =
      std::make_tuple(required("source_id", &R::source_id), required("target_id", &R::target_id));
};

template <>
struct RecordTraits<records::BacklinkRow> {
  using R = records::BacklinkRow;
  static constexpr std::string_view kName = "BacklinkRow";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), required("title", &R::title), required("preview", &R::preview));
};

template <>
struct RecordTraits<records::CustomOrderRank> {
  using R = records::CustomOrderRank;
  static constexpr std::string_view kName = "CustomOrderRank";
  static constexpr auto kFields =
      std::make_tuple(required("note_id", &R::note_id), required("sort_order", &R::sort_order));
};

template <>
struct RecordTraits<records::DiaryCalendarMetaRow> {
  using R = records::DiaryCalendarMetaRow;
  static constexpr std::string_view kName = "DiaryCalendarMetaRow";
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("created_at", &R::created_at), optional("scheduled_at", &R::scheduled_at),
      required("preview", &R::preview), optional("member_folio_ids", &R::member_folio_ids),
      optional("label_ids", &R::label_ids), optional("diary_pinned_at", &R::diary_pinned_at),
      optional("thumbnail_src", &R::thumbnail_src), optional("thumbnail_resource_id", &R::thumbnail_resource_id),
      required("updated_at", &R::updated_at));
};

template <>
struct RecordTraits<records::DiaryCalendarMetaSinceRow> {
  using R = records::DiaryCalendarMetaSinceRow;
  static constexpr std::string_view kName = "DiaryCalendarMetaSinceRow";
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("created_at", &R::created_at), optional("scheduled_at", &R::scheduled_at),
      required("preview", &R::preview), optional("member_folio_ids", &R::member_folio_ids),
      optional("label_ids", &R::label_ids), optional("diary_pinned_at", &R::diary_pinned_at),
      optional("thumbnail_src", &R::thumbnail_src), optional("thumbnail_resource_id", &R::thumbnail_resource_id),
      required("updated_at", &R::updated_at), optional("trashed_at", &R::trashed_at));
};

}  // namespace quillmar::json
