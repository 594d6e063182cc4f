/*
 * Rewrites the note_links rows of one source note, or adds a batch of rows, each as one deferred
 * transaction. Replacement deletes the source's rows and then inserts its new targets; import only
 * inserts. Both feed a single prepared INSERT through a shared helper that is run once per row. A
 * failing step ends the work at once and hands its status to the transaction wrapper.
 */
#include "quillmar/links/note_links.h"

#include "quillmar/db/transaction.h"

namespace quillmar::links {
namespace {

constexpr const char* kDeleteSourceSql = "DELETE FROM note_links WHERE source_id = ?1";
constexpr const char* kInsertSql = "INSERT OR IGNORE INTO note_links(source_id, target_id) VALUES(?1, ?2)";

Status insert_link(db::Statement& insert, const std::string& source_id, const std::string& target_id) {
  // The statement was stepped for the previous row, and SQLite refuses new bindings on a stepped
  // statement until it is reset.
  QM_TRY(insert.reset());
  QM_TRY(insert.bind_text(1, source_id));
  QM_TRY(insert.bind_text(2, target_id));
  return insert.step().status();
}

}  // namespace

// Opens no transaction itself. Run outside one, a failure midway would leave the old links deleted
// and only some of the new ones stored.
Status replace_note_links_step(db::Connection& c, const std::string& source_id,
                               const std::vector<std::string>& target_ids) {
  QM_ASSIGN_OR_RETURN(db::Statement del, c.prepare_cached(kDeleteSourceSql));
  QM_TRY(del.bind_text(1, source_id));
  QM_TRY(del.step().status());
  QM_ASSIGN_OR_RETURN(db::Statement insert, c.prepare_cached(kInsertSql));
  for (const std::string& target : target_ids) {
    // A note's link to itself is dropped here, whereas the import stores such a row. For source
    // "a" and targets b, a, b one row remains, because OR IGNORE skips the second b.
    if (target == source_id) continue;
    QM_TRY(insert_link(insert, source_id, target));
  }
  return Status::Ok();
}

Status replace_note_links_tx(db::Connection& c, const std::string& source_id,
                             const std::vector<std::string>& target_ids) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&] { return replace_note_links_step(c, source_id, target_ids); });
}

Status import_note_links_tx(db::Connection& c, const std::vector<NoteLinkRow>& rows) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&]() -> Status {
    QM_ASSIGN_OR_RETURN(db::Statement insert, c.prepare(kInsertSql));
    for (const NoteLinkRow& row : rows) QM_TRY(insert_link(insert, row.source_id, row.target_id));
    return Status::Ok();
  });
}

}  // namespace quillmar::links
