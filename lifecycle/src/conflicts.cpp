/*
 * Reads the notes out of a conflict copy in a notebook folder, and writes one note's content into
 * the live database if the note still stands on the base the caller expects. The scan opens the
 * copy read-only and immutable, so SQLite takes no lock on it; the adoption works through the
 * caller's writer connection.
 */
#include "quillmar/lifecycle/conflicts.h"

#include "quillmar/db/db_util.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/notes/write_notes.h"
#include "quillmar/platform/files.h"

namespace quillmar::lifecycle {

Result<records::ConflictScanResult> scan_conflict_copy(const std::string& notebook_path,
                                                       const std::string& conflict_filename,
                                                       std::optional<std::string_view> key_hex) {
  // The name is joined to the folder path below, so a slash, a backslash or ".." in it is turned
  // away first.
  if (name_leaves_folder(conflict_filename)) return Status::Error("invalid_conflict_filename");
  if (key_hex && !db::is_valid_key_hex(*key_hex)) return Status::Error("invalid_master_key_format");
  const std::string path = notebook_path + "/" + conflict_filename;
  if (!os::stat_path(path).ok()) return Status::Error("conflict_db_not_found");
  QM_ASSIGN_OR_RETURN(db::Connection conn, db::Connection::open_read_only(path, /*immutable=*/true));
  if (key_hex) QM_TRY(db::apply_key(conn, *key_hex));
  return db::scan_conflict_notes(conn);
}

Result<std::string> adopt_conflict_content_if_base(db::Connection& writer, const AdoptRequest& request) {
  // This marker stands in for content, so it is answered as "other" before the writer is touched.
  if (request.content == kUnrecoverableContent) return std::string("other");
  records::NoteRow row;
  row.id = request.note_id;
  row.title = request.title;
  row.content = request.content;
  row.updated_at = request.updated_at;
  QM_ASSIGN_OR_RETURN(
      notes::SaveIfBaseOutcome outcome,
      notes::save_note_if_base_tx(
          writer, row, request.expect,
          notes::ResourceOverride{request.encrypted_resources, request.encrypted_resource_folders}, true));
  // Every outcome but a write becomes "other", the same answer as for the marker content above.
  return std::string(outcome.kind == notes::SaveIfBaseOutcome::Kind::kWritten ? "written" : "other");
}

}  // namespace quillmar::lifecycle
