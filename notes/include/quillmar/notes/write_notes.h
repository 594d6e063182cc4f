#pragma once
// The SQL steps of the note writes. Each takes the notebook's writer connection, held
// exclusively by the caller for the whole call (see db::with_write_connection), opens and
// ends its own transaction where it needs one, and leaves the connection in autocommit
// mode. Every value is bound; column names come only from fixed statement texts or a
// whitelist. Thread safety: per connection, one caller at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

// ---- Whole rows ----

// The row's own preview when non-empty, else the one derived from its content.
std::string note_preview_or_derive(const records::NoteRow& row);
// One execution of the note upsert statement inside whatever transaction the caller holds.
Status upsert_note_row(db::Connection& c, const records::NoteRow& row, const std::string& preview);
Status upsert_note_cmd(db::Connection& c, const records::NoteRow& row);
// True when the row was inserted, false when its id was already stored.
Result<bool> insert_note_if_absent(db::Connection& c, const records::NoteRow& row);

// ---- Optimistic save ----

std::string content_sha256_hex(const std::string& content);
bool base_matches(const records::NoteBaseExpect& expect, std::int64_t stored_updated_at,
                  const std::string& stored_hash);

struct SaveIfBaseOutcome {
  enum class Kind { kWritten, kInserted, kMissingRow, kConflict } kind = Kind::kWritten;
  std::string content_sha256;
  std::int64_t updated_at = 0;
  bool unchanged = false;
  std::optional<std::string> db_content;
  std::optional<std::string> db_tags;
  std::int64_t db_updated_at = 0;
};
using ResourceOverride = std::pair<std::optional<std::string>, std::optional<std::string>>;

Result<SaveIfBaseOutcome> save_note_if_base_tx(db::Connection& c, const records::NoteRow& row,
                                               const records::NoteBaseExpect& expect,
                                               std::optional<ResourceOverride> resource_override,
                                               bool require_existing);
Result<records::SaveIfBaseResult> save_note_if_base_result(db::Connection& c, const records::NoteRow& row,
                                                           const records::NoteBaseExpect& expect);
// The saves in order, all in one write transaction: each row is written only over its
// expected base (its answer as the single save's), with its links where given; a refused
// row is left as stored and the others still land; an error of any statement rolls back
// every row.
Result<std::vector<records::SaveIfBaseResult>> save_notes_if_base_tx(db::Connection& c,
                                                                     const std::vector<records::NoteSaveIfBase>& saves);

// ---- Guarded content ----

// "written" or "skipped".
Result<std::string> update_content_if_unchanged_sql(db::Connection& c, const std::string& note_id,
                                                    const std::string& content, std::int64_t updated_at,
                                                    std::int64_t expected_updated_at,
                                                    const std::optional<std::string>& thumbnail_src,
                                                    const std::optional<std::string>& thumbnail_resource_id);

// ---- Trash and delete ----

Status set_note_trashed_sql(db::Connection& c, std::optional<std::int64_t> trashed_at,
                            std::optional<std::int64_t> shard_num, const std::string& note_id);
// The row and its outgoing links go in one transaction, so a failure leaves both.
Status delete_note_sql(db::Connection& c, const std::string& note_id);
Result<bool> delete_trashed_note_sql(db::Connection& c, const std::string& note_id);

// ---- Times ----

Status update_created_at_sql(db::Connection& c, const std::string& note_id, std::int64_t created_at);
// The previous updated_at, none when no note has the id.
Result<std::optional<std::int64_t>> set_updated_at_tx(db::Connection& c, const std::string& note_id,
                                                      std::int64_t updated_at);

}  // namespace quillmar::notes

namespace quillmar::notes {

// ---- Previews ----

Status update_preview_sql(db::Connection& c, const std::string& preview, const std::string& note_id);
// Derives and stores the previews of live notes that have content and no preview, all in
// one transaction; a failed read of the selection is reported, not taken as its end.
Result<std::vector<records::NotePreviewRow>> backfill_empty_previews_tx(db::Connection& c);

}  // namespace quillmar::notes

namespace quillmar::notes {

// ---- Encrypted-resource columns ----

Status update_encrypted_resources_sql(db::Connection& c, const std::string& note_id,
                                      const std::optional<std::string>& resources,
                                      const std::optional<std::string>& folders);
// True when a column was filled; only empty columns (NULL, "", "[]", "{}") are written.
Result<bool> fill_empty_encrypted_resource_columns_sql(db::Connection& c, const std::string& note_id,
                                                       const std::optional<std::string>& resources,
                                                       const std::optional<std::string>& folders);

}  // namespace quillmar::notes

namespace quillmar::notes {

// ---- Bulk rows ----

// Every row through the note upsert in one transaction: all land or none.
Status bulk_insert_rows(db::Connection& c, const std::vector<records::NoteRow>& rows);

}  // namespace quillmar::notes

namespace quillmar::notes {

// ---- Thumbnail columns ----

struct ThumbnailUpdate {
  std::optional<std::string> src, resource_id, mime;
  bool clear_src = false, clear_resource = false;
  std::optional<std::int64_t> explicit_flag;
};
// One of four fixed statements, chosen by the two clear flags; values are always bound.
const char* thumbnail_statement(bool clear_src, bool clear_resource);
Status update_thumbnail_sql(db::Connection& c, const char* sql, const std::string& note_id, const ThumbnailUpdate& u);

}  // namespace quillmar::notes
