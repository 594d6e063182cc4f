#pragma once
// The schema description of a database's "main" schema: the user tables by name with their
// columns in table_info order, and the user version (read after the tables). A failure at
// any step is the whole answer; no partial schema is returned.
// Thread safety: functions on one connection, used by one thread.
#include <cstdint>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::db {

// PRAGMA <schema>.user_version as a signed 32-bit value; a value outside that range fails
// with "Integral value out of range at index 0: <value>", no row with "Query returned no
// rows", else SQLite's message.
Result<std::int32_t> schema_user_version(Connection& conn, const std::string& schema);

// The SchemaInfo of schema "main", or the first failing step's text.
Result<records::SchemaInfo> load_schema_info(Connection& conn);

}  // namespace quillmar::db
