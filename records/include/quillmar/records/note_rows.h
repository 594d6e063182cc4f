/*
 * Describes note data in two halves: plain structs first, then one `RecordTraits` specialisation
 * per struct, whose `kFields` tuple ties each JSON key to a member pointer. Whole notes come in as
 * `NoteRow`, alone or as the `row` of a `NoteSaveIfBase`; the other structs are projections that
 * go out. `NoteRow`, `NoteMeta` and `ConflictNoteRow` each leave out different columns of
 * `kKnownNoteColumns`, so a new column means checking the list, the three structs and their tuples
 * together. Nothing here holds shared state or needs a call order.
 */
#pragma once
// Rows of a notebook's `notes` table as they cross the command boundary.
//
// `NoteRow` is the one record here with a reader: a whole note to be written, taken from
// a command argument in object or array form (an array needs the first eleven elements;
// the tail takes the defaults, `shard_num` 1 and `noteinfo_backfilled` 0). It never
// carries `encrypted_resources`, `encrypted_resource_folders` or `trashed_at`: those
// members are skipped like any unknown key. The other records are only written, keys in
// the order declared. JSON-valued columns (`tags`, `member_folio_ids`, `label_ids`,
// `facet_values`) stay JSON text inside a string; nothing here looks inside them.
// Keys are the snake_case column names. Thread safety: plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

// The 28 columns of the `notes` table in table order. The conflict scan compares a copy's
// columns against this list, so its order and spelling are part of the format.
inline constexpr std::array<std::string_view, 28> kKnownNoteColumns = {"id",
                                                                       "title",
                                                                       "content",
                                                                       "tags",
                                                                       "theme",
                                                                       "is_pinned",
                                                                       "folio_id",
                                                                       "sort_order",
                                                                       "thumbnail_src",
                                                                       "created_at",
                                                                       "updated_at",
                                                                       "preview",
                                                                       "member_folio_ids",
                                                                       "line_spacing",
                                                                       "is_liked",
                                                                       "is_bookmarked",
                                                                       "label_ids",
                                                                       "facet_values",
                                                                       "noteinfo_backfilled",
                                                                       "thumbnail_resource_id",
                                                                       "thumbnail_mime",
                                                                       "encrypted_resources",
                                                                       "encrypted_resource_folders",
                                                                       "diary_pinned_at",
                                                                       "scheduled_at",
                                                                       "shard_num",
                                                                       "trashed_at",
                                                                       "thumbnail_explicit"};

// True when `name` is one of the known note columns (exact bytes).
bool is_known_note_column(std::string_view name);

// The names of `columns` that are not known note columns, in the given order.
std::vector<std::string> unknown_note_columns(const std::vector<std::string>& columns);

// Holds 25 of the 28 known columns, in table order with the three unaccepted ones taken out. Array
// positions therefore drift from table positions after `thumbnail_mime`: `diary_pinned_at` is the
// 24th column but the 22nd element. `NoteSaveIfBase` embeds this struct as its required `row`, so
// a change to the accepted keys also changes what a batch of saves accepts.
struct NoteRow {
  std::string id;
  std::string title;
  std::string content;
  // Carried as text, not as a list: the tags a and b arrive as the one string "[\"a\",\"b\"]". A
  // real JSON array in this place does not fit the member's type.
  std::string tags;
  std::string theme;
  bool is_pinned = false;
  // This and the next two members may be null, yet they sit among the first eleven elements, so an
  // array must still hold a place for each of them.
  std::optional<std::string> folio_id;
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> thumbnail_src;
  // The zero matters only for rows built in C++; a row read from JSON must supply both times.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The twelfth element and the first that an array may lack. A new field that older callers do
  // not send belongs after the existing tail, because inserting it earlier shifts the meaning of
  // each later position.
  std::optional<std::string> preview;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> line_spacing;
  // Three states: none is distinct from false, so test for a value before reading the flag.
  // `is_pinned` has no such third state.
  std::optional<bool> is_liked;
  std::optional<bool> is_bookmarked;
  std::optional<std::string> label_ids;
  std::optional<std::string> facet_values;
  std::int64_t noteinfo_backfilled = 0;
  std::optional<std::string> thumbnail_resource_id;
  std::optional<std::string> thumbnail_mime;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> scheduled_at;
  // The tuple entry passes only the key and the member, so this initializer is what states the
  // default. An array of eleven elements yields `shard_num` 1; changing the number here changes
  // what such a row means.
  std::int64_t shard_num = 1;
  std::optional<std::int64_t> thumbnail_explicit;
};

// A note without its content; every key is always written.
struct NoteMeta {
  std::string id;
  std::string title;
  std::string tags;
  std::string theme;
  bool is_pinned = false;
  std::optional<std::string> folio_id;
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> thumbnail_src;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Plain text here but optional in `NoteRow`, so code filling this struct must turn a null column
  // into some text first, and a receiver cannot tell the two apart.
  std::string preview;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> line_spacing;
  std::optional<bool> is_liked;
  std::optional<bool> is_bookmarked;
  std::optional<std::string> label_ids;
  std::optional<std::string> facet_values;
  std::int64_t noteinfo_backfilled = 0;
  std::optional<std::string> thumbnail_resource_id;
  std::optional<std::string> thumbnail_mime;
  // This and the next member go out to the interface but have no counterpart in `NoteRow`, so
  // sending a `NoteMeta` back as a row does not carry them.
  std::optional<std::string> encrypted_resources;
  std::optional<std::string> encrypted_resource_folders;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> scheduled_at;
  std::int64_t shard_num = 1;
  // None means the note is not in the trash, the same test that `NoteContentRev` reduces to its
  // `trashed` flag.
  std::optional<std::int64_t> trashed_at;
  std::optional<std::int64_t> thumbnail_explicit;
};

// For replies where the caller needs no shard; `NoteContentShardRow` is the same pair with the
// shard added.
struct NoteContentRow {
  std::string id;
  std::string content;
};

struct NoteContentShardRow {
  std::string id;
  std::string content;
  std::int64_t shard_num = 1;
};

// A null `member_folio_ids` is kept as none rather than turned into an empty list text, so the
// receiver can tell a missing value from an empty one.
struct NoteFolioMembershipRow {
  std::string id;
  std::optional<std::string> member_folio_ids;
  std::int64_t shard_num = 1;
};

// As in `NoteMeta`, the preview cannot be null here.
struct NotePreviewRow {
  std::string id;
  std::string preview;
};

// `trashed` is true when the note's `trashed_at` has a value.
struct NoteContentRev {
  // There is no id in this record, so whoever holds one must already know which note it describes.
  std::string content;
  std::int64_t updated_at = 0;
  bool trashed = false;
};

// One row of a conflict copy. The flags stay the stored integers and most columns may be
// null, since a copy's table may lack them; the first five always carry a value.
struct ConflictNoteRow {
  std::string id;
  std::string title;
  // `updated_at` comes before `created_at`, the reverse of the table and of the other wide rows.
  // Both are 64-bit integers, so filling this struct by position in table order would compile and
  // swap the two times.
  std::int64_t updated_at = 0;
  std::int64_t created_at = 0;
  std::string content;
  std::optional<std::string> encrypted_resources;
  std::optional<std::string> encrypted_resource_folders;
  std::optional<std::string> member_folio_ids;
  std::optional<std::string> facet_values;
  std::optional<std::int64_t> trashed_at;
  std::optional<std::string> tags;
  std::optional<std::string> theme;
  // An integer keeps whatever the copy stored, such as 2, which a bool would flatten to true. Code
  // that moves this into a `NoteRow` has to decide how to convert it and what none becomes.
  std::optional<std::int64_t> is_pinned;
  std::optional<std::string> folio_id;
  std::optional<std::int64_t> sort_order;
  std::optional<std::string> thumbnail_src;
  std::optional<std::string> line_spacing;
  std::optional<std::int64_t> is_liked;
  std::optional<std::int64_t> is_bookmarked;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> noteinfo_backfilled;
  std::optional<std::string> thumbnail_resource_id;
  std::optional<std::string> thumbnail_mime;
  std::optional<std::string> diary_pinned_at;
  std::optional<std::string> scheduled_at;
  // Starts as none, not as the 1 used by the other rows, so a missing shard stays visible and the
  // consumer chooses the fallback.
  std::optional<std::int64_t> shard_num;
  std::optional<std::int64_t> thumbnail_explicit;
};

struct ConflictScanResult {
  std::vector<ConflictNoteRow> rows;         // in the order the copy yields them
  // For a copy with columns id, mood, title this holds just mood. Names are matched by exact
  // bytes, so Title with a capital would be listed as well.
  std::vector<std::string> unknown_columns;  // the copy's own column order
};

}  // namespace quillmar::records

namespace quillmar::json {

// The specialisations must stand in the namespace of the primary template and be declared before a
// use that would instantiate it, which is why they follow the structs in this same header.
template <>
struct RecordTraits<records::NoteRow> {
  using R = records::NoteRow;
  static constexpr std::string_view kName = "NoteRow";
  // The order of this tuple, not of the struct, fixes the array form. `required` and `optional`
  // entries make up the first eleven places; from `preview` on everything is `defaulted`. Keep
  // that split: a `required` entry placed after a `defaulted` one would make the short array form
  // unusable.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("title", &R::title), required("content", &R::content),
      required("tags", &R::tags), required("theme", &R::theme), required("is_pinned", &R::is_pinned),
      optional("folio_id", &R::folio_id), optional("sort_order", &R::sort_order),
      optional("thumbnail_src", &R::thumbnail_src), required("created_at", &R::created_at),
      required("updated_at", &R::updated_at), defaulted("preview", &R::preview),
      defaulted("member_folio_ids", &R::member_folio_ids), defaulted("line_spacing", &R::line_spacing),
      defaulted("is_liked", &R::is_liked), defaulted("is_bookmarked", &R::is_bookmarked),
      defaulted("label_ids", &R::label_ids), defaulted("facet_values", &R::facet_values),
      defaulted("noteinfo_backfilled", &R::noteinfo_backfilled),
      defaulted("thumbnail_resource_id", &R::thumbnail_resource_id), defaulted("thumbnail_mime", &R::thumbnail_mime),
      defaulted("diary_pinned_at", &R::diary_pinned_at), defaulted("scheduled_at", &R::scheduled_at),
      defaulted("shard_num", &R::shard_num), defaulted("thumbnail_explicit", &R::thumbnail_explicit));
};

template <>
struct RecordTraits<records::NoteMeta> {
  using R = records::NoteMeta;
  static constexpr std::string_view kName = "NoteMeta";
  // All known columns except `content`, 27 keys in table order. `optional` is used rather than
  // `omitted_if_none`, so a member without a value is written as null and its key stays present.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("title", &R::title), required("tags", &R::tags), required("theme", &R::theme),
      required("is_pinned", &R::is_pinned), optional("folio_id", &R::folio_id), optional("sort_order", &R::sort_order),
      optional("thumbnail_src", &R::thumbnail_src), required("created_at", &R::created_at),
      required("updated_at", &R::updated_at), required("preview", &R::preview),
      optional("member_folio_ids", &R::member_folio_ids), optional("line_spacing", &R::line_spacing),
      optional("is_liked", &R::is_liked), optional("is_bookmarked", &R::is_bookmarked),
      optional("label_ids", &R::label_ids), optional("facet_values", &R::facet_values),
      required("noteinfo_backfilled", &R::noteinfo_backfilled),
      optional("thumbnail_resource_id", &R::thumbnail_resource_id), optional("thumbnail_mime", &R::thumbnail_mime),
      optional("encrypted_resources", &R::encrypted_resources),
      optional("encrypted_resource_folders", &R::encrypted_resource_folders),
      optional("diary_pinned_at", &R::diary_pinned_at), optional("scheduled_at", &R::scheduled_at),
      required("shard_num", &R::shard_num), optional("trashed_at", &R::trashed_at),
      optional("thumbnail_explicit", &R::thumbnail_explicit));
};

template <>
struct RecordTraits<records::NoteContentRow> {
  using R = records::NoteContentRow;
  static constexpr std::string_view kName = "NoteContentRow";
  // With id n1 and content hi the reply is {"id":"n1","content":"hi"}; swapping the entries would
  // swap the keys in the output.
  static constexpr auto kFields = std::make_tuple(required("id", &R::id), required("content", &R::content));
};

template <>
struct RecordTraits<records::NoteContentShardRow> {
  using R = records::NoteContentShardRow;
  static constexpr std::string_view kName = "NoteContentShardRow";
  static constexpr auto kFields =
      std::make_tuple(required("id", &R::id), required("content", &R::content), required("shard_num", &R::shard_num));
};

template <>
struct RecordTraits<records::NoteFolioMembershipRow> {
  using R = records::NoteFolioMembershipRow;
  static constexpr std::string_view kName = "NoteFolioMembershipRow";
  // A note without memberships stored is written with "member_folio_ids":null, not with the key
  // left out.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), optional("member_folio_ids", &R::member_folio_ids), required("shard_num", &R::shard_num));
};

template <>
struct RecordTraits<records::NotePreviewRow> {
  using R = records::NotePreviewRow;
  static constexpr std::string_view kName = "NotePreviewRow";
  static constexpr auto kFields = std::make_tuple(required("id", &R::id), required("preview", &R::preview));
};

template <>
struct RecordTraits<records::NoteContentRev> {
  using R = records::NoteContentRev;
  static constexpr std::string_view kName = "NoteContentRev";
  static constexpr auto kFields = std::make_tuple(
      required("content", &R::content), required("updated_at", &R::updated_at), required("trashed", &R::trashed));
};

template <>
struct RecordTraits<records::ConflictNoteRow> {
  using R = records::ConflictNoteRow;
  static constexpr std::string_view kName = "ConflictNoteRow";
  // Holds 27 of the known columns; `preview` is the one left out, so a difference in that column
  // does not show in a scan result. The entries follow the struct's own order, not the table's.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("title", &R::title), required("updated_at", &R::updated_at),
      required("created_at", &R::created_at), required("content", &R::content),
      optional("encrypted_resources", &R::encrypted_resources),
      optional("encrypted_resource_folders", &R::encrypted_resource_folders),
      optional("member_folio_ids", &R::member_folio_ids), optional("facet_values", &R::facet_values),
      optional("trashed_at", &R::trashed_at), optional("tags", &R::tags), optional("theme", &R::theme),
      optional("is_pinned", &R::is_pinned), optional("folio_id", &R::folio_id), optional("sort_order", &R::sort_order),
      optional("thumbnail_src", &R::thumbnail_src), optional("line_spacing", &R::line_spacing),
      optional("is_liked", &R::is_liked), optional("is_bookmarked", &R::is_bookmarked),
      optional("label_ids", &R::label_ids), optional("noteinfo_backfilled", &R::noteinfo_backfilled),
      optional("thumbnail_resource_id", &R::thumbnail_resource_id), optional("thumbnail_mime", &R::thumbnail_mime),
      optional("diary_pinned_at", &R::diary_pinned_at), optional("scheduled_at", &R::scheduled_at),
      optional("shard_num", &R::shard_num), optional("thumbnail_explicit", &R::thumbnail_explicit));
};

// Its `rows` are written through the `ConflictNoteRow` specialisation, so keep that one above
// this. Both keys are `required`, so a scan that finds nothing gives
// {"rows":[],"unknown_columns":[]}.
template <>
struct RecordTraits<records::ConflictScanResult> {
  using R = records::ConflictScanResult;
  static constexpr std::string_view kName = "ConflictScanResult";
  static constexpr auto kFields =
      std::make_tuple(required("rows", &R::rows), required("unknown_columns", &R::unknown_columns));
};

}  // namespace quillmar::json
