/*
 * Describes the main database from SQLite's own catalogue: tables from sqlite_master, columns from
 * table_info, and the user_version. load_schema_info runs these queries in turn and stops at the
 * first error. None of them opens a transaction, so a caller that needs one consistent view must
 * already hold one.
 */
#include "quillmar/db/schema_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "quillmar/db/row_mappers.h"

namespace quillmar::db {
namespace {

// A column of a table as one table_info row gives it, with its cid.
using CidColumn = std::pair<std::int64_t, records::SchemaColumnInfo>;

// The columns of table_info are cid, name, type, notnull, dflt_value and pk. The default is SQL
// text: DEFAULT '' arrives as two quote characters, while no default gives an empty optional.
Result<CidColumn> map_table_info_row(const Statement& row) {
  records::SchemaColumnInfo c;
  QM_ASSIGN_OR_RETURN(std::int64_t cid, row.int64(0));
  QM_ASSIGN_OR_RETURN(c.name, row.text(1));
  QM_ASSIGN_OR_RETURN(auto type, row.optional_text(2));
  c.type = std::move(type).value_or("");
  QM_ASSIGN_OR_RETURN(std::int64_t not_null, row.int64(3));
  c.not_null = not_null != 0;
  QM_ASSIGN_OR_RETURN(c.default_value, row.optional_text(4));
  QM_ASSIGN_OR_RETURN(std::int64_t pk, row.int64(5));
  // pk is 0 outside the primary key, otherwise the column's position in it, counted from 1.
  c.pk = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(pk)));
  return CidColumn(cid, std::move(c));
}

}  // namespace

// Names beginning with sqlite_ are reserved for SQLite's internal tables, such as sqlite_sequence.
Result<std::vector<std::string>> list_user_tables(Connection& conn, const std::string& schema) {
  QM_ASSIGN_OR_RETURN(Statement st, conn.prepare("SELECT name FROM " + quote_sql_identifier(schema) +
                                                 ".sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                                 "ORDER BY name"));
  return collect_rows<std::string>(st, &map_first_text);
}

// An unknown table gives an empty list, not an error.
Result<std::vector<records::SchemaColumnInfo>> table_columns(Connection& conn, const std::string& schema,
                                                             const std::string& table) {
  QM_ASSIGN_OR_RETURN(Statement st, conn.prepare("PRAGMA " + quote_sql_identifier(schema) + ".table_info(" +
                                                 quote_sql_identifier(table) + ")"));
  QM_ASSIGN_OR_RETURN(auto rows, collect_rows<CidColumn>(st, &map_table_info_row));
  // Sorting by cid puts the columns in table order without relying on the order of the rows.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<records::SchemaColumnInfo> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

Result<std::int32_t> schema_user_version(Connection& conn, const std::string& schema) {
  QM_ASSIGN_OR_RETURN(std::int64_t v, conn.query_int64("PRAGMA " + quote_sql_identifier(schema) + ".user_version"));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return Status::Error(fmt::format("Integral value out of range at index 0: {}", v));
  return static_cast<std::int32_t>(v);
}

Result<records::SchemaInfo> load_schema_info(Connection& conn) {
  records::SchemaInfo info;
  QM_ASSIGN_OR_RETURN(auto names, list_user_tables(conn, "main"));
  for (std::string& name : names) {
    QM_ASSIGN_OR_RETURN(auto columns, table_columns(conn, "main", name));
    // The name is moved only now, after table_columns has used it.
    info.tables.push_back({std::move(name), std::move(columns)});
  }
  QM_ASSIGN_OR_RETURN(info.user_version, schema_user_version(conn, "main"));
  return info;
}

}  // namespace quillmar::db
