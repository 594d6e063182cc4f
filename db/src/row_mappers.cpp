/*
 * Turns SQLite rows into records and runs the list queries that feed them. A list function
 * prepares its SQL and gives the statement and a mapper to collect_rows. The small mappers read by
 * position, so the column order of a query and its mapper must change together; the conflict-note
 * mapper reads by name. scan_conflict_notes first asks which columns the table has and builds its
 * SELECT from that, so one mapper serves tables of different ages.
 */
#include "quillmar/db/row_mappers.h"

namespace quillmar::db {

// Doubles inner quotes, so a"b becomes "a""b". Table and column names cannot be bound as
// parameters, so they have to go into the SQL text this way.
std::string quote_sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

Result<std::string> map_database_name(const Statement& st) { return st.text(1); }
Result<std::string> map_first_text(const Statement& st) { return st.text(0); }

Result<records::NoteLinkRow> map_note_link_row(const Statement& st) {
  records::NoteLinkRow r;
  QM_ASSIGN_OR_RETURN(r.source_id, st.text(0));
  QM_ASSIGN_OR_RETURN(r.target_id, st.text(1));
  return r;
}

Result<records::BacklinkRow> map_backlink_row(const Statement& st) {
  records::BacklinkRow r;
  QM_ASSIGN_OR_RETURN(r.id, st.text(0));
  QM_ASSIGN_OR_RETURN(r.title, st.text(1));
  QM_ASSIGN_OR_RETURN(r.preview, st.text(2));
  return r;
}

// Reads the value with the plain text getter, not the optional one; list_row_values leaves NULLs
// out in its WHERE clause.
Result<std::pair<std::int64_t, std::string>> map_row_value(const Statement& st) {
  QM_ASSIGN_OR_RETURN(std::int64_t rowid, st.int64(0));
  QM_ASSIGN_OR_RETURN(std::string v, st.text(1));
  return std::make_pair(rowid, std::move(v));
}

namespace {

Result<int> col(const Statement& st, std::string_view name) { return st.column_index(name); }

// A template, so that the text can go into any field type that accepts what st.text yields.
template <class T>
Status read_req_text(const Statement& st, std::string_view name, T& out) {
  QM_ASSIGN_OR_RETURN(int i, col(st, name));
  QM_ASSIGN_OR_RETURN(out, st.text(i));
  return Status::Ok();
}
Status read_req_int(const Statement& st, std::string_view name, std::int64_t& out) {
  QM_ASSIGN_OR_RETURN(int i, col(st, name));
  QM_ASSIGN_OR_RETURN(out, st.int64(i));
  return Status::Ok();
}
// SQL NULL becomes an empty optional, but the column name itself must still be in the result set.
Status read_opt_text(const Statement& st, std::string_view name, std::optional<std::string>& out) {
  QM_ASSIGN_OR_RETURN(int i, col(st, name));
  QM_ASSIGN_OR_RETURN(out, st.optional_text(i));
  return Status::Ok();
}
Status read_opt_int(const Statement& st, std::string_view name, std::optional<std::int64_t>& out) {
  QM_ASSIGN_OR_RETURN(int i, col(st, name));
  QM_ASSIGN_OR_RETURN(out, st.optional_int64(i));
  return Status::Ok();
}

// Has no place to bind values; list_backlinks needs a parameter and so prepares its own statement.
template <class T>
Result<std::vector<T>> query_list(Connection& c, std::string_view sql, Result<T> (*map)(const Statement&)) {
  QM_ASSIGN_OR_RETURN(Statement st, c.prepare(sql));
  return collect_rows<T>(st, map);
}

}  // namespace

// Only id, title, updated_at, created_at and content are required. The others are optional even
// where the current schema says NOT NULL, as with shard_num, because a table without the column
// yields NULL for it. The first failed read ends the row.
Result<records::ConflictNoteRow> read_conflict_note_row(const Statement& st) {
  records::ConflictNoteRow r;
  QM_TRY(read_req_text(st, "id", r.id));
  QM_TRY(read_req_text(st, "title", r.title));
  QM_TRY(read_req_int(st, "updated_at", r.updated_at));
  QM_TRY(read_req_int(st, "created_at", r.created_at));
  QM_TRY(read_req_text(st, "content", r.content));
  QM_TRY(read_opt_text(st, "encrypted_resources", r.encrypted_resources));
  QM_TRY(read_opt_text(st, "encrypted_resource_folders", r.encrypted_resource_folders));
  QM_TRY(read_opt_text(st, "member_folio_ids", r.member_folio_ids));
  QM_TRY(read_opt_text(st, "facet_values", r.facet_values));
  QM_TRY(read_opt_int(st, "trashed_at", r.trashed_at));
  QM_TRY(read_opt_text(st, "tags", r.tags));
  QM_TRY(read_opt_text(st, "theme", r.theme));
  QM_TRY(read_opt_int(st, "is_pinned", r.is_pinned));
  QM_TRY(read_opt_text(st, "folio_id", r.folio_id));
  QM_TRY(read_opt_int(st, "sort_order", r.sort_order));
  QM_TRY(read_opt_text(st, "thumbnail_src", r.thumbnail_src));
  QM_TRY(read_opt_text(st, "line_spacing", r.line_spacing));
  QM_TRY(read_opt_int(st, "is_liked", r.is_liked));
  QM_TRY(read_opt_int(st, "is_bookmarked", r.is_bookmarked));
  QM_TRY(read_opt_text(st, "label_ids", r.label_ids));
  QM_TRY(read_opt_int(st, "noteinfo_backfilled", r.noteinfo_backfilled));
  QM_TRY(read_opt_text(st, "thumbnail_resource_id", r.thumbnail_resource_id));
  QM_TRY(read_opt_text(st, "thumbnail_mime", r.thumbnail_mime));
  QM_TRY(read_opt_text(st, "diary_pinned_at", r.diary_pinned_at));
  QM_TRY(read_opt_text(st, "scheduled_at", r.scheduled_at));
  QM_TRY(read_opt_int(st, "shard_num", r.shard_num));
  QM_TRY(read_opt_int(st, "thumbnail_explicit", r.thumbnail_explicit));
  return r;
}

Result<std::vector<std::string>> list_database_names(Connection& c) {
  return query_list<std::string>(c, "PRAGMA database_list", &map_database_name);
}
Result<std::vector<records::NoteLinkRow>> list_note_links(Connection& c) {
  return query_list<records::NoteLinkRow>(c, "SELECT source_id, target_id FROM note_links", &map_note_link_row);
}
// The join drops links whose source note is missing or in the trash. The id settles ties in
// created_at, so the order is the same on each call.
Result<std::vector<records::BacklinkRow>> list_backlinks(Connection& c, const std::string& target_id) {
  QM_ASSIGN_OR_RETURN(
      Statement st, c.prepare("SELECT n.id, n.title, n.preview FROM note_links nl JOIN notes n ON nl.source_id = n.id "
                              "AND n.trashed_at IS NULL WHERE nl.target_id = ?1 ORDER BY n.created_at ASC, n.id ASC"));
  QM_TRY(st.bind_text(1, target_id));
  return collect_rows<records::BacklinkRow>(st, &map_backlink_row);
}
Result<std::vector<std::string>> list_folio_ids(Connection& c) {
  return query_list<std::string>(c, "SELECT id FROM folios", &map_first_text);
}
Result<std::vector<std::string>> list_meta_keys(Connection& c) {
  return query_list<std::string>(c, "SELECT key FROM meta ORDER BY key", &map_first_text);
}
// The table must have a rowid, and the column must exist: SQLite may take a double-quoted name
// that matches no column as a string literal and return that text for each row.
Result<std::vector<std::pair<std::int64_t, std::string>>> list_row_values(Connection& c, const std::string& table,
                                                                          const std::string& column) {
  std::string qc = quote_sql_identifier(column);
  return query_list<std::pair<std::int64_t, std::string>>(
      c, "SELECT rowid, " + qc + " FROM " + quote_sql_identifier(table) + " WHERE " + qc + " IS NOT NULL", &map_row_value);
}

std::vector<std::string> collect_unknown_note_columns(const std::vector<std::string>& copy_columns) {
  return records::unknown_note_columns(copy_columns);
}

// Gives one item per known column except preview, in a fixed order. If the table has no tags
// column, its item is NULL AS "tags", so the mapper still finds the name. Selecting the bare
// quoted name could fail or be read as a string literal.
std::vector<std::string> known_column_select_items(const std::set<std::string>& copy_columns) {
  std::vector<std::string> items;
  for (std::string_view name : records::kKnownNoteColumns) {
    // read_conflict_note_row does not read preview, so it is not fetched.
    if (name == "preview") continue;
    std::string quoted = quote_sql_identifier(name);
    items.push_back(copy_columns.count(std::string(name)) != 0 ? quoted : "NULL AS " + quoted);
  }
  return items;
}

Result<records::ConflictScanResult> scan_conflict_notes(Connection& c) {
  QM_ASSIGN_OR_RETURN(auto names, query_list<std::string>(c, "PRAGMA table_info(notes)", &map_database_name));
  // For a table that does not exist, table_info returns no rows and no error, so an empty list is
  // the sign of a missing notes table.
  if (names.empty()) return Status::Error("conflict_db_no_notes_table");
  records::ConflictScanResult out;
  // Unknown columns are reported by name only; the SELECT below does not fetch their values.
  out.unknown_columns = collect_unknown_note_columns(names);
  std::string sql = "SELECT ";
  bool first = true;
  for (auto& item : known_column_select_items(std::set<std::string>(names.begin(), names.end()))) {
    if (!first) sql += ", ";
    sql += item;
    first = false;
  }
  sql += " FROM notes";
  QM_ASSIGN_OR_RETURN(Statement st, c.prepare(sql));
  QM_ASSIGN_OR_RETURN(out.rows, collect_rows<records::ConflictNoteRow>(st, &read_conflict_note_row));
  return out;
}

}  // namespace quillmar::db
