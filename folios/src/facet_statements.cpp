/*
 * Reads, upserts and deletes the facet_definitions rows of a notebook database. Reads and upserts
 * work on whole FacetDefinitionRow values, while deletes take a list of ids in one transaction.
 */
#include "quillmar/folios/facet_statements.h"

#include "id_list.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/transaction.h"

namespace quillmar::folios {

using records::FacetDefinitionRow;

Result<std::vector<FacetDefinitionRow>> query_facet_definitions(db::Connection& c) {
  // The lambda below reads columns by position from 0, so a change to this list must be matched
  // there.
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT id, notebook_id, name, options, sort_order, created_at, updated_at "
                                        "FROM facet_definitions ORDER BY sort_order ASC"));
  return db::collect_rows<FacetDefinitionRow>(s, [](const db::Statement& row) -> Result<FacetDefinitionRow> {
    FacetDefinitionRow r;
    QM_ASSIGN_OR_RETURN(r.id, row.text(0));
    QM_ASSIGN_OR_RETURN(r.notebook_id, row.text(1));
    QM_ASSIGN_OR_RETURN(r.name, row.text(2));
    QM_ASSIGN_OR_RETURN(r.options, row.text(3));
    QM_ASSIGN_OR_RETURN(r.sort_order, row.int64(4));
    QM_ASSIGN_OR_RETURN(r.created_at, row.text(5));
    QM_ASSIGN_OR_RETURN(r.updated_at, row.text(6));
    return r;
  });
}

Status upsert_facet_definition_sql(db::Connection& c, const FacetDefinitionRow& row) {
  // created_at is left out of the update part: it is set on first insert and survives later
  // upserts, while the other fields take the new values.
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("INSERT INTO facet_definitions (id, notebook_id, name, options, sort_order, "
                                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) "
                                        "DO UPDATE SET notebook_id = excluded.notebook_id, name = excluded.name, "
                                        "options = excluded.options, sort_order = excluded.sort_order, updated_at = "
                                        "excluded.updated_at"));
  QM_TRY(s.bind_text(1, row.id));
  QM_TRY(s.bind_text(2, row.notebook_id));
  QM_TRY(s.bind_text(3, row.name));
  QM_TRY(s.bind_text(4, row.options));
  QM_TRY(s.bind_int64(5, row.sort_order));
  QM_TRY(s.bind_text(6, row.created_at));
  QM_TRY(s.bind_text(7, row.updated_at));
  return s.run();
}

// The deletes share one transaction because the statement runs once per id. An id without a row
// deletes nothing and is not an error.
Status delete_facet_definitions_tx(db::Connection& c, const std::vector<std::string>& ids) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&]() -> Status {
    return run_for_each_id(c, "DELETE FROM facet_definitions WHERE id = ?1", ids);
  });
}

}  // namespace quillmar::folios
