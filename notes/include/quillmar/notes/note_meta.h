#pragma once
// Note metadata (all columns except `content`): the one column list and row reader that
// every metadata query uses, plus the flag readers. Text is read through db::Statement, so
// it is UTF-8 checked there. A column whose stored type differs from the expected one is
// an error rather than a conversion, and NULL stays NULL (no default is filled in).
// Thread safety: stateless functions on a statement the caller owns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

inline constexpr std::string_view kNoteMetaSelect =
    "SELECT id, title, tags, theme, is_pinned, folio_id, sort_order, thumbnail_src, created_at, updated_at, "
    "preview, member_folio_ids, line_spacing, is_liked, is_bookmarked, label_ids, facet_values, "
    "noteinfo_backfilled, thumbnail_resource_id, thumbnail_mime, encrypted_resources, "
    "encrypted_resource_folders, diary_pinned_at, scheduled_at, shard_num, trashed_at, thumbnail_explicit "
    "FROM notes";

// An INTEGER value; true exactly when it is not 0.
Result<bool> read_flag(const db::Statement& st, int i);
Result<std::optional<bool>> read_optional_flag(const db::Statement& st, int i);

// Maps the current row of a statement whose first 27 columns are those of
// kNoteMetaSelect. Columns are read in a fixed order (the flags first) and the first
// failing one is reported.
Result<records::NoteMeta> note_meta_from_row(const db::Statement& st);
// The same into a record the caller keeps; on error the record holds part of the row.
Status read_note_meta(const db::Statement& st, records::NoteMeta& into);

}  // namespace quillmar::notes
