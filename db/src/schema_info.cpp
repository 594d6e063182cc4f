#include "quillmar/db/schema_info.h"

#include <fmt/format.h>

#include <limits>

#include "quillmar/db/row_mappers.h"

namespace quillmar::db {

Result<std::int32_t> schema_user_version(Connection& conn, const std::string& schema) {
  QM_ASSIGN_OR_RETURN(std::int64_t v, conn.query_int64("PRAGMA " + quote_identifier(schema) + ".user_version"));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return Status::Error(fmt::format("Integral value out of range at index 0: {}", v));
  return static_cast<std::int32_t>(v);
}

Result<records::SchemaInfo> load_schema_info(Connection& conn) {
  records::SchemaInfo info;
  QM_ASSIGN_OR_RETURN(auto names, list_table_names(conn, "main"));
  for (std::string& name : names) {
    QM_ASSIGN_OR_RETURN(auto columns, list_table_columns(conn, "main", name));
    records::SchemaTableInfo table{std::move(name), {}};
    for (ColumnDescription& c : columns) {
      table.columns.push_back({std::move(c.name), std::move(c.type), c.not_null, std::move(c.default_value), c.pk});
    }
    info.tables.push_back(std::move(table));
  }
  QM_ASSIGN_OR_RETURN(info.user_version, schema_user_version(conn, "main"));
  return info;
}

}  // namespace quillmar::db
