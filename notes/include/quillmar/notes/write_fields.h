#pragma once
// The metadata-field writes of notes: single whitelisted columns (one note, or a batch of
// notes in one transaction) and the noteinfo batches that merge metadata and raise the
// backfill level. A column name reaches SQL only as one of the whitelist's own constants;
// every value is bound. None of these writes touches `updated_at`.
// Thread safety: functions on the writer connection, held exclusively by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

// The column of a whitelisted field (exact, case-sensitive), or "無効なフィールド名: <field>".
Result<const char*> noteinfo_field_column(const std::string& field);

// One field change after the whitelist look-up; `flag` marks is_liked / is_bookmarked,
// whose value is `value_bool` (the text is then ignored, and the reverse for the others).
struct ResolvedMetaField {
  std::string note_id;
  const char* column = nullptr;
  bool flag = false;
  std::optional<std::string> value_text;
  std::optional<bool> value_bool;
};
// Resolves in order; the first field outside the whitelist is the error.
Result<std::vector<ResolvedMetaField>> resolve_meta_fields(std::vector<records::MetaFieldApply> updates);

// The number of rows changed (1 when the note exists, 0 otherwise). Looks the field up
// itself, so an unlisted field runs no statement.
Result<std::int64_t> update_noteinfo_field_sql(db::Connection& c, const std::string& field, const std::string& note_id,
                                               const std::optional<std::string>& value_text,
                                               const std::optional<bool>& value_bool);
// Every entry in one transaction: all land or none.
Status apply_meta_fields_tx(db::Connection& c, const std::vector<ResolvedMetaField>& entries);

// Merges the given metadata (none keeps the stored value) into each note, in one transaction.
Status apply_noteinfo_meta_tx(db::Connection& c, const std::vector<records::NoteinfoMetaUpdate>& updates);
// Raises noteinfo_backfilled to `level` where it is lower, in one transaction.
Status bulk_update_noteinfo_backfilled_tx(db::Connection& c, const std::vector<std::string>& note_ids,
                                          std::int64_t level);

}  // namespace quillmar::notes
