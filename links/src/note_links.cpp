#include "quillmar/links/note_links.h"

#include "quillmar/links/write_transaction.h"
#include "sql_statement.h"

namespace quillmar::links {
namespace {

constexpr const char* kDeleteSourceSql = "DELETE FROM note_links WHERE source_id = ?1";
constexpr const char* kInsertSql = "INSERT OR IGNORE INTO note_links(source_id, target_id) VALUES(?1, ?2)";
constexpr const char* kAllLinksSql = "SELECT source_id, target_id FROM note_links";
constexpr const char* kBacklinksSql =
    "SELECT n.id, n.title, n.preview FROM note_links nl JOIN notes n ON nl.source_id = n.id AND n.trashed_at IS NULL "
    "WHERE nl.target_id = ?1 ORDER BY n.created_at ASC, n.id ASC";

Status insert_link(SqlStatement& insert, const std::string& source_id, const std::string& target_id) {
  insert.reset();
  QM_TRY(insert.bind_text(1, source_id));
  QM_TRY(insert.bind_text(2, target_id));
  return insert.step().status();
}

}  // namespace

Status replace_note_links_tx(sqlite3* db, const std::string& source_id, const std::vector<std::string>& target_ids) {
  return run_write_transaction(db, [&]() -> Status {
    QM_ASSIGN_OR_RETURN(SqlStatement del, SqlStatement::prepare(db, kDeleteSourceSql));
    QM_TRY(del.bind_text(1, source_id));
    QM_TRY(del.step().status());
    QM_ASSIGN_OR_RETURN(SqlStatement insert, SqlStatement::prepare(db, kInsertSql));
    for (const std::string& target : target_ids) {
      if (target == source_id) continue;
      QM_TRY(insert_link(insert, source_id, target));
    }
    return Status::Ok();
  });
}

Status import_note_links_tx(sqlite3* db, const std::vector<NoteLinkRow>& rows) {
  return run_write_transaction(db, [&]() -> Status {
    QM_ASSIGN_OR_RETURN(SqlStatement insert, SqlStatement::prepare(db, kInsertSql));
    for (const NoteLinkRow& row : rows) QM_TRY(insert_link(insert, row.source_id, row.target_id));
    return Status::Ok();
  });
}

Result<std::vector<NoteLinkRow>> query_note_links(sqlite3* db) {
  QM_ASSIGN_OR_RETURN(SqlStatement st, SqlStatement::prepare(db, kAllLinksSql));
  return collect_rows<NoteLinkRow>(st, [](const SqlStatement& s) -> Result<NoteLinkRow> {
    NoteLinkRow row;
    QM_ASSIGN_OR_RETURN(row.source_id, s.text(0));
    QM_ASSIGN_OR_RETURN(row.target_id, s.text(1));
    return row;
  });
}

Result<std::vector<BacklinkRow>> query_backlinks(sqlite3* db, const std::string& target_id) {
  QM_ASSIGN_OR_RETURN(SqlStatement st, SqlStatement::prepare(db, kBacklinksSql));
  QM_TRY(st.bind_text(1, target_id));
  return collect_rows<BacklinkRow>(st, [](const SqlStatement& s) -> Result<BacklinkRow> {
    BacklinkRow row;
    QM_ASSIGN_OR_RETURN(row.id, s.text(0));
    QM_ASSIGN_OR_RETURN(row.title, s.text(1));
    QM_ASSIGN_OR_RETURN(row.preview, s.text(2));
    return row;
  });
}

}  // namespace quillmar::links
