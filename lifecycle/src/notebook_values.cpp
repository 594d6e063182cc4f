/*
 * Reads and writes the bookkeeping kept inside a notebook database: which note ids are live or
 * trashed, the rows about excluded notes, and the key and value pairs of the meta table. The
 * caller supplies an open connection, and SQL failures are handed back to it. read_live_snapshot
 * and upsert_excluded_notes begin their own transaction, so they must not be called inside another
 * one: SQLite refuses a nested BEGIN.
 */
#include "quillmar/lifecycle/notebook_values.h"

#include "quillmar/db/row_mappers.h"
#include "quillmar/db/transaction.h"

namespace quillmar::lifecycle {
namespace {

// A missing row is an empty optional, not an error; rows after the first are not looked at.
Result<std::optional<std::string>> first_text_or_none(db::Statement& st) {
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string v, st.text(0));
  return std::optional<std::string>(std::move(v));
}

}  // namespace

// Live means that trashed_at is NULL, the same rule by which read_live_snapshot sorts its ids.
Result<bool> live_note_count_equals(db::Connection& c, std::int64_t expected) {
  QM_ASSIGN_OR_RETURN(std::int64_t n, c.query_int64("SELECT COUNT(*) FROM notes WHERE trashed_at IS NULL"));
  return n == expected;
}

Result<records::LiveSnapshot> read_live_snapshot(db::Connection& writer) {
  QM_TRY(writer.exec("BEGIN DEFERRED"));
  // Covers the early returns below: without a rollback the connection would stay inside the
  // transaction and the next BEGIN on it would fail.
  db::RollbackUnlessCommitted end(writer);
  records::LiveSnapshot out;
  {
    QM_ASSIGN_OR_RETURN(db::Statement st, writer.prepare("SELECT id, trashed_at FROM notes"));
    for (;;) {
      QM_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      QM_ASSIGN_OR_RETURN(std::string id, st.text(0));
      // Only NULL means live. Rows a with NULL and b with 0 give a as live and b as trashed.
      QM_ASSIGN_OR_RETURN(std::optional<std::int64_t> trashed, st.optional_int64(1));
      (trashed ? out.trashed_ids : out.live_ids).push_back(std::move(id));
    }
  }
  QM_TRY(writer.exec("COMMIT"));
  // Taken from the list itself, so that the count and the ids cannot disagree.
  out.live_count = static_cast<std::int64_t>(out.live_ids.size());
  return out;
}

Result<std::vector<records::ExcludedNoteRow>> load_excluded_notes(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare("SELECT note_id, note_path, kind, message, detected_at FROM "
                                                  "migration_excluded_notes ORDER BY detected_at ASC"));
  return db::collect_rows<records::ExcludedNoteRow>(st,
                                                    [](const db::Statement& row) -> Result<records::ExcludedNoteRow> {
                                                      records::ExcludedNoteRow r;
                                                      QM_ASSIGN_OR_RETURN(r.note_id, row.text(0));
                                                      QM_ASSIGN_OR_RETURN(r.note_path, row.text(1));
                                                      QM_ASSIGN_OR_RETURN(r.kind, row.text(2));
                                                      // The one column here that may be NULL.
                                                      QM_ASSIGN_OR_RETURN(r.message, row.optional_text(3));
                                                      QM_ASSIGN_OR_RETURN(r.detected_at, row.text(4));
                                                      return r;
                                                    });
}

Status upsert_excluded_notes(db::Connection& writer, const std::vector<records::ExcludedNoteRow>& rows) {
  // One transaction holds the whole list: if a row fails, the rows before it are rolled back too.
  QM_TRY(writer.exec("BEGIN DEFERRED"));
  db::RollbackUnlessCommitted end(writer);
  {
    // If a note_id occurs twice in the list, the later row's values stand. The conflict clause
    // needs a unique note_id in the table.
    QM_ASSIGN_OR_RETURN(
        db::Statement st,
        writer.prepare("INSERT INTO migration_excluded_notes (note_id, note_path, kind, message, detected_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5) ON CONFLICT(note_id) DO UPDATE SET note_path = excluded.note_path, kind "
                       "= excluded.kind, message = excluded.message, detected_at = excluded.detected_at"));
    for (const auto& r : rows) {
      // One prepared statement serves all rows, and SQLite refuses new bindings on a statement
      // that has been stepped but not reset.
      QM_TRY(st.reset());
      QM_TRY(st.bind_text(1, r.note_id));
      QM_TRY(st.bind_text(2, r.note_path));
      QM_TRY(st.bind_text(3, r.kind));
      QM_TRY(st.bind_optional_text(4, r.message));
      QM_TRY(st.bind_text(5, r.detected_at));
      QM_TRY(st.run());
    }
  }
  return writer.exec("COMMIT");
}

// An id without a row is no error: the DELETE then simply matches nothing.
Status delete_excluded_note(db::Connection& writer, const std::string& note_id) {
  QM_ASSIGN_OR_RETURN(db::Statement st, writer.prepare("DELETE FROM migration_excluded_notes WHERE note_id = ?1"));
  QM_TRY(st.bind_text(1, note_id));
  return st.run();
}

Result<std::optional<std::string>> get_meta_value(db::Connection& c, const std::string& key) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare("SELECT value FROM meta WHERE key = ?1"));
  QM_TRY(st.bind_text(1, key));
  return first_text_or_none(st);
}

Status set_meta_value(db::Connection& writer, const std::string& key, const std::string& value) {
  // Replacing relies on key being unique in meta; without that, a second row would be added.
  QM_ASSIGN_OR_RETURN(db::Statement st, writer.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  QM_TRY(st.bind_text(1, key));
  QM_TRY(st.bind_text(2, value));
  return st.run();
}

Result<bool> check_migration_status(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare("SELECT value FROM meta WHERE key = 'migration_status'"));
  QM_ASSIGN_OR_RETURN(std::optional<std::string> v, first_text_or_none(st));
  // A missing row and any other value both count as not complete.
  return v.has_value() && *v == "complete";
}

// Writes the very key and value that check_migration_status compares with, so the literals must
// change together.
Status mark_migration_complete(db::Connection& writer) {
  return writer.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('migration_status', 'complete')");
}

}  // namespace quillmar::lifecycle
