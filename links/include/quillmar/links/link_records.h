#pragma once
// The records that the diary and note-link commands exchange with the interface: one link
// between two notes (read from arguments and written in replies), one backlink, and the
// diary calendar rows of a note. Every key is always written, an absent value as null.
// Thread safety: plain values.
#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/records/record.h"

namespace quillmar::links {

// One directed link: the note `source_id` mentions the note `target_id`.
struct NoteLinkRow {
  std::string source_id;
  std::string target_id;
  bool operator==(const NoteLinkRow&) const = default;
};

// A live note that links to a given note.
struct BacklinkRow {
  std::string id;
  std::string title;
  std::string preview;
  bool operator==(const BacklinkRow&) const = default;
};

// The columns of one note that the diary calendar needs; times in Unix milliseconds.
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
  bool operator==(const DiaryCalendarMetaRow&) const = default;
};

// DiaryCalendarMetaRow of a live or trashed note, with when it went to the trash.
struct DiaryCalendarMetaSinceRow : DiaryCalendarMetaRow {
  std::optional<std::int64_t> trashed_at;
  bool operator==(const DiaryCalendarMetaSinceRow&) const = default;
};

}  // namespace quillmar::links

namespace quillmar::json {

template <>
struct RecordTraits<links::NoteLinkRow> {
  using R = links::NoteLinkRow;
  static constexpr std::string_view kName = "NoteLinkRow";
  static constexpr auto kFields = std::make_tuple(required("source_id", &R::source_id), required("target_id", &R::target_id));
};

template <>
struct RecordTraits<links::BacklinkRow> {
  using R = links::BacklinkRow;
  static constexpr std::string_view kName = "BacklinkRow";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), required("title", &R::title), required("preview", &R::preview));
};

template <>
struct RecordTraits<links::DiaryCalendarMetaRow> {
  using R = links::DiaryCalendarMetaRow;
  static constexpr std::string_view kName = "DiaryCalendarMetaRow";
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("created_at", &R::created_at), optional("scheduled_at", &R::scheduled_at),
      required("preview", &R::preview), optional("member_folio_ids", &R::member_folio_ids),
      optional("label_ids", &R::label_ids), optional("diary_pinned_at", &R::diary_pinned_at),
      optional("thumbnail_src", &R::thumbnail_src), optional("thumbnail_resource_id", &R::thumbnail_resource_id),
      required("updated_at", &R::updated_at));
};

template <>
struct RecordTraits<links::DiaryCalendarMetaSinceRow> {
  using R = links::DiaryCalendarMetaSinceRow;
  static constexpr std::string_view kName = "DiaryCalendarMetaSinceRow";
  static constexpr auto kFields = std::tuple_cat(RecordTraits<links::DiaryCalendarMetaRow>::kFields,
                                                 std::make_tuple(optional("trashed_at", &R::trashed_at)));
};

}  // namespace quillmar::json
