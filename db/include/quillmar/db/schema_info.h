#pragma once
// What the cloning work means by the schema of a database: its user tables (type 'table',
// names not LIKE 'sqlite_%', in byte order), the column declarations of one table (in
// `cid` order) and its user version, for any schema of a connection ("main", or an
// attached "src"). The digest, the patch operations, the commit and the inspections all
// read the schema through these, so a copy and its source can never be described apart.
// Schema and table names enter the SQL text quoted. A failure is the whole answer; no
// partial list is returned.
// Thread safety: functions on one connection, used by one thread.
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::db {

// The names of the schema's user tables, ascending by bytes; SQLite's message on failure
// (an unknown schema among them).
Result<std::vector<std::string>> list_user_tables(Connection& conn, const std::string& schema);

// The columns of one table as table_info reports them, stably sorted by `cid`: a NULL
// declared type reads as "", a NULL default as none, `pk` keeps its low 32 bits. A value of
// another storage class fails with the reader's type error. A missing table gives an empty
// list.
Result<std::vector<records::SchemaColumnInfo>> table_columns(Connection& conn, const std::string& schema,
                                                             const std::string& table);

// PRAGMA <schema>.user_version as a signed 32-bit value; a value outside that range fails
// with "Integral value out of range at index 0: <value>", no row with "Query returned no
// rows", else SQLite's message.
Result<std::int32_t> schema_user_version(Connection& conn, const std::string& schema);

// The SchemaInfo of schema "main" (the user version read after the tables), or the first
// failing step's text.
Result<records::SchemaInfo> load_schema_info(Connection& conn);

}  // namespace quillmar::db
