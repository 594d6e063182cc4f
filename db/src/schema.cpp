/*
 * Brings a notes database up to kSupportedSchemaVersion. A version 0 file without a notes table
 * gets the whole current schema at once; an older one runs numbered steps, each in its own
 * transaction that also raises user_version, so an interrupted upgrade resumes at the first step
 * not yet committed. Both paths share SQL fragments, so an edit to one of these changes both. At
 * the end folios.trashed_at is added if absent, since it has no step of its own.
 */
#include "quillmar/db/schema.h"

#include <fmt/format.h>

#include <string>

#include "quillmar/platform/faults.h"
#include "quillmar/records/note_rows.h"

namespace quillmar::db {
namespace {

// The notes table for fresh files, already holding the columns that steps 2 to 7, 12, 14 and 15
// add to older ones. A new column needs both an entry here and an upgrade step, or fresh and
// upgraded files will differ. created_at and updated_at have no default, so each insert must
// supply them.
constexpr const char* kNotesTable =
    "CREATE TABLE IF NOT EXISTS notes ("
    "id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '{}', "
    "tags TEXT NOT NULL DEFAULT '[]', theme TEXT NOT NULL DEFAULT 'default', is_pinned INTEGER NOT NULL DEFAULT 0, "
    "folio_id TEXT, sort_order INTEGER, thumbnail_src TEXT, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, preview TEXT NOT NULL DEFAULT '', member_folio_ids TEXT, line_spacing TEXT, "
    "is_liked INTEGER, is_bookmarked INTEGER, label_ids TEXT, facet_values TEXT, "
    "noteinfo_backfilled INTEGER NOT NULL DEFAULT 0, thumbnail_resource_id TEXT, thumbnail_mime TEXT, "
    "encrypted_resources TEXT, encrypted_resource_folders TEXT, diary_pinned_at TEXT, scheduled_at TEXT, "
    "shard_num INTEGER NOT NULL DEFAULT 1, trashed_at INTEGER, thumbnail_explicit INTEGER);";

// The primary key allows a note one position per scope; the index serves reading a scope in order.
constexpr const char* kCustomOrder =
    "CREATE TABLE IF NOT EXISTS note_custom_order(note_id TEXT NOT NULL, scope TEXT NOT NULL, "
    "sort_order INTEGER NOT NULL, PRIMARY KEY(note_id, scope));"
    "CREATE INDEX IF NOT EXISTS idx_note_custom_order_scope ON note_custom_order(scope, sort_order);";

// Only the column list, because step 9 uses it as it stands while fresh_sql appends three more
// columns. The 14 matches the number of columns. Adding view_mode here, for example, would make
// the ALTER in step 13 fail as a duplicate.
constexpr const char* kFolioColumns14 =
    "id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', parent_id TEXT, "
    "emoji TEXT, color TEXT, pinned_note_ids TEXT, encrypted_name_nonce TEXT, encrypted_name_ciphertext TEXT, "
    "encrypted_emoji_nonce TEXT, encrypted_emoji_ciphertext TEXT, sort_order INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT ''";

constexpr const char* kFolioIndexAndLabels =
    "CREATE INDEX IF NOT EXISTS idx_folios_parent_sort ON folios(parent_id, sort_order);"
    "CREATE TABLE IF NOT EXISTS diary_labels (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', color TEXT, "
    "created_at TEXT NOT NULL DEFAULT '');";

constexpr const char* kFacets =
    "CREATE TABLE IF NOT EXISTS facet_definitions (id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL DEFAULT '', "
    "name TEXT NOT NULL DEFAULT '', options TEXT NOT NULL DEFAULT '[]', sort_order INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS idx_facet_definitions_notebook ON facet_definitions(notebook_id, sort_order);";

// These may name only columns that exist by step 10, such as scheduled_at from step 7. An index on
// a later column must go with the step that adds it, as kShardIndex does.
constexpr const char* kPlainNoteIndexes =
    "CREATE INDEX IF NOT EXISTS idx_notes_updated_at ON notes(updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_notes_created_at ON notes(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_notes_theme ON notes(theme);"
    "CREATE INDEX IF NOT EXISTS idx_notes_scheduled_at ON notes(scheduled_at);"
    "CREATE INDEX IF NOT EXISTS idx_notes_thumbnail_resource_id ON notes(thumbnail_resource_id);";

// A partial index: SQLite uses it only for queries whose WHERE clause implies trashed_at IS NULL.
constexpr const char* kActiveUpdated =
    "CREATE INDEX IF NOT EXISTS idx_notes_active_updated ON notes(updated_at DESC, id DESC) WHERE trashed_at IS NULL;";
constexpr const char* kActiveCreated =
    "CREATE INDEX IF NOT EXISTS idx_notes_active_created ON notes(created_at DESC, id DESC) WHERE trashed_at IS NULL;";

// The primary key blocks duplicate pairs and serves lookups by source; the index serves the other
// direction, from a target to its backlinks.
constexpr const char* kLinks =
    "CREATE TABLE IF NOT EXISTS note_links(source_id TEXT NOT NULL, target_id TEXT NOT NULL, "
    "PRIMARY KEY(source_id, target_id));"
    "CREATE INDEX IF NOT EXISTS idx_note_links_target ON note_links(target_id);";

constexpr const char* kShardIndex = "CREATE INDEX IF NOT EXISTS idx_notes_shard_num ON notes(shard_num);";

constexpr const char* kExcluded =
    "CREATE TABLE IF NOT EXISTS migration_excluded_notes (note_id TEXT PRIMARY KEY, note_path TEXT NOT NULL, "
    "kind TEXT NOT NULL, message TEXT, detected_at TEXT NOT NULL);";

// Column 1 of table_info is the name, compared with exact case. A missing table or any error also
// gives false, so callers cannot tell failure from absence.
bool table_has_column(Connection& conn, std::string_view pragma, std::string_view column) {
  auto st = conn.prepare(pragma);
  if (!st.ok()) return false;
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) return false;
    auto name = st->text(1);
    if (!name.ok()) return false;
    if (*name == column) return true;
  }
}

// The statements of upgrade step `n` (2..18).
Result<std::string> step_sql(Connection& conn, int n) {
  switch (n) {
    case 2:
      // SQLite has no IF NOT EXISTS for ADD COLUMN, so a step like this can run only once;
      // committing the version together with it ensures that. A NOT NULL column added this way
      // must have a non-null default.
      return std::string("ALTER TABLE notes ADD COLUMN preview TEXT NOT NULL DEFAULT '';");
    case 3:
      return std::string(
          "ALTER TABLE notes ADD COLUMN member_folio_ids TEXT;ALTER TABLE notes ADD COLUMN line_spacing TEXT;"
          "ALTER TABLE notes ADD COLUMN is_liked INTEGER;ALTER TABLE notes ADD COLUMN is_bookmarked INTEGER;"
          "ALTER TABLE notes ADD COLUMN label_ids TEXT;ALTER TABLE notes ADD COLUMN facet_values TEXT;");
    case 4:
      return std::string("ALTER TABLE notes ADD COLUMN noteinfo_backfilled INTEGER NOT NULL DEFAULT 0;");
    case 5:
      return std::string(
          "ALTER TABLE notes ADD COLUMN thumbnail_resource_id TEXT;ALTER TABLE notes ADD COLUMN thumbnail_mime TEXT;");
    case 6:
      return std::string(
          "ALTER TABLE notes ADD COLUMN encrypted_resources TEXT;"
          "ALTER TABLE notes ADD COLUMN encrypted_resource_folders TEXT;");
    case 7:
      return std::string(
          "ALTER TABLE notes ADD COLUMN diary_pinned_at TEXT;ALTER TABLE notes ADD COLUMN scheduled_at TEXT;");
    case 8:
      return std::string(kCustomOrder);
    case 9:
      return fmt::format("CREATE TABLE IF NOT EXISTS folios ({});{}", kFolioColumns14, kFolioIndexAndLabels);
    case 10:
      return std::string(kPlainNoteIndexes);
    case 11:
      return std::string(kLinks);
    case 12:
      // The statements run in order, so the column has to come before its index.
      return std::string("ALTER TABLE notes ADD COLUMN shard_num INTEGER NOT NULL DEFAULT 1;") + kShardIndex;
    case 13:
      return std::string("ALTER TABLE folios ADD COLUMN view_mode TEXT;ALTER TABLE folios ADD COLUMN sort_mode TEXT;");
    case 14:
      // The column may be present below version 14, and adding it again would fail. The index
      // follows because its WHERE clause needs the column.
      return (notes_has_trashed_at_column(conn) ? std::string()
                                                : std::string("ALTER TABLE notes ADD COLUMN trashed_at INTEGER;")) +
             kActiveUpdated;
    case 15:
      // With empty SQL the transaction only raises the version.
      return notes_has_thumbnail_explicit_column(conn)
                 ? std::string()
                 : std::string("ALTER TABLE notes ADD COLUMN thumbnail_explicit INTEGER;");
    case 16:
      return std::string(kExcluded);
    case 17:
      return std::string(kActiveCreated);
    case 18:
      return std::string(kFacets);
    default:
      // Reached if kSupportedSchemaVersion is raised without a matching case; the file then stays
      // at the last committed step.
      return Status::Error("no migration step " + std::to_string(n));
  }
}

// A fresh file is stamped with the newest version and skips the steps, so whatever a new step adds
// must be added here too.
std::string fresh_sql() {
  return std::string(kNotesTable) + kCustomOrder +
         fmt::format("CREATE TABLE IF NOT EXISTS folios ({}, view_mode TEXT, sort_mode TEXT, trashed_at INTEGER);{}",
                     kFolioColumns14, kFolioIndexAndLabels) +
         kFacets + kPlainNoteIndexes + kActiveUpdated + kActiveCreated + kLinks + kShardIndex + kExcluded;
}

// Runs `sql` and the version bump as one transaction; on any failure the transaction is
// rolled back so the file keeps its previous version and content.
Status run_in_transaction(Connection& conn, const std::string& sql, int new_version) {
  // IMMEDIATE takes the write lock at the start, so a busy file fails here and not halfway through
  // the changes.
  QM_TRY(conn.exec("BEGIN IMMEDIATE;"));
  Status s = conn.exec(sql);
  if (s.ok()) s = os::fault_point("notes_db.migrate_step");
  if (s.ok() && new_version > 0) s = conn.exec(fmt::format("PRAGMA user_version = {};", new_version));
  if (s.ok()) s = conn.exec("COMMIT;");
  // SQLite ends the transaction itself after some errors, such as a full disk, so ROLLBACK is sent
  // only while one is open. The first error is the one returned.
  if (!s.ok() && conn.in_transaction()) (void)conn.exec("ROLLBACK;");
  return s;
}

}  // namespace

const std::vector<std::string_view>& known_note_columns() {
  static const std::vector<std::string_view> cols(records::kKnownNoteColumns.begin(), records::kKnownNoteColumns.end());
  return cols;
}

bool folios_has_trashed_at_column(Connection& conn) {
  return table_has_column(conn, "PRAGMA table_info(folios)", "trashed_at");
}
bool notes_has_thumbnail_explicit_column(Connection& conn) {
  return table_has_column(conn, "PRAGMA table_info(notes)", "thumbnail_explicit");
}
bool notes_has_trashed_at_column(Connection& conn) {
  return table_has_column(conn, "PRAGMA table_info(notes)", "trashed_at");
}

Status migrate_notes_db_schema(Connection& conn) {
  QM_ASSIGN_OR_RETURN(std::int64_t v, conn.query_int64("PRAGMA user_version"));
  // Version 0 can be a new file or an unstamped old one; the notes table tells them apart. With
  // the table present the file is treated as version 1.
  if (v == 0) {
    QM_ASSIGN_OR_RETURN(std::int64_t tables,
                        conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='notes'"));
    if (tables <= 0) {
      QM_TRY(run_in_transaction(conn, fresh_sql(), kSupportedSchemaVersion));
      v = kSupportedSchemaVersion;
    }
  }
  // Versions 0 and 1 start at step 2, version 5 at step 6. A fresh file has v at the supported
  // version, so the loop does not run.
  for (int step = static_cast<int>(std::max<std::int64_t>(v, 1)) + 1; step <= kSupportedSchemaVersion; ++step) {
    // Built just before use, because steps 14 and 15 look at the columns as the earlier steps left
    // them.
    QM_ASSIGN_OR_RETURN(std::string sql, step_sql(conn, step));
    QM_TRY(run_in_transaction(conn, sql, step));
  }
  if (!folios_has_trashed_at_column(conn)) {
    // Another connection may add the column between the check and this statement; the
    // duplicate-column error then means the goal is already met.
    Status s = conn.exec("ALTER TABLE folios ADD COLUMN trashed_at INTEGER;");
    if (!s.ok() && s.message().find("duplicate column") == std::string::npos) return s;
  }
  return Status::Ok();
}

}  // namespace quillmar::db
