#pragma once
// Row mappers of the queries that the cloning, patching, lifecycle and link commands share:
// which columns each row yields, with which type, and into which record. Every list query
// reads its rows in order and stops at the first row that fails to map: the result is then
// that error (the library's message), never a partial list. A NULL in a required column or
// a value of another storage class is such a failure.
// Identifiers (schema and table names) are always quoted, never spliced in raw.
// Thread safety: functions on one connection, used by one thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/note_rows.h"

namespace quillmar::db {

// `"name"` with embedded quotes doubled: how a schema, table or column name enters SQL text.
std::string quote_sql_identifier(std::string_view name);

template <class T>
Result<std::vector<T>> collect_rows(Statement& st, const std::function<Result<T>(const Statement&)>& map) {
  std::vector<T> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    QM_ASSIGN_OR_RETURN(T v, map(st));
    out.push_back(std::move(v));
  }
}

Result<std::string> map_database_name(const Statement& st);  // column 1
Result<std::string> map_first_text(const Statement& st);     // column 0
Result<records::NoteLinkRow> map_note_link_row(const Statement& st);
Result<records::BacklinkRow> map_backlink_row(const Statement& st);
Result<std::pair<std::int64_t, std::string>> map_row_value(const Statement& st);
// By column name; a missing required column reads as NULL and fails the row.
Result<records::ConflictNoteRow> read_conflict_note_row(const Statement& st);

// The shared queries.
Result<std::vector<std::string>> list_database_names(Connection& c);
// Every stored link, in no promised order.
Result<std::vector<records::NoteLinkRow>> list_note_links(Connection& c);
// The live notes that link to `target_id`, oldest first (ties by id bytes), each once.
Result<std::vector<records::BacklinkRow>> list_backlinks(Connection& c, const std::string& target_id);
Result<std::vector<std::string>> list_folio_ids(Connection& c);
Result<std::vector<std::string>> list_meta_keys(Connection& c);
// "SELECT rowid, <column> FROM <table> WHERE <column> IS NOT NULL" (identifiers quoted).
Result<std::vector<std::pair<std::int64_t, std::string>>> list_row_values(Connection& c, const std::string& table,
                                                                          const std::string& column);

// The conflict scan's select over a copy's notes table.
std::vector<std::string> collect_unknown_note_columns(const std::vector<std::string>& copy_columns);
std::vector<std::string> known_column_select_items(const std::set<std::string>& copy_columns);
// "conflict_db_no_notes_table" when the copy has no notes columns.
Result<records::ConflictScanResult> scan_conflict_notes(Connection& c);

}  // namespace quillmar::db
