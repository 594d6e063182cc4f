#pragma once
// Applying a list of patch operations to an open clone inside its running transaction.
// Every table and column an operation names is data from the caller: it is looked up,
// byte for byte, in the schema map of the clone's "main" (built once per call), and
// enters SQL only quoted; a name the map lacks is a skip label, never SQL. Every cell
// value is a bound parameter. Only the fixed names of the trashed-note purge and the folio
// patch are written bare. Nothing here commits or rolls back.
// Thread safety: the caller owns the connection for the whole call.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/patch_ops.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

// NULL, an integer, a real or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// null, booleans (1, 0), integers, reals (an unsigned integer beyond the signed range
// becomes the nearest real), strings; "unsupported_value_type" for an array or object.
Result<SqlValue> json_to_sql_value(const Json& value);

// Table name to its column names, for every user table of "main"; the schema readers'
// text on failure.
using SchemaMap = std::map<std::string, std::set<std::string>>;
Result<SchemaMap> load_schema_map(db::Connection& conn);

// Prepares `sql` afresh, binds `values` to ?1..?n, runs it once and answers the number of
// rows it changed; SQLite's message on failure.
Result<std::uint64_t> execute_with_values(db::Connection& conn, const std::string& sql,
                                          const std::vector<SqlValue>& values);

// Runs `ops` in order. Missing tables and columns are skipped with their labels; the
// first failing statement, query or value conversion ends the call with its text (what
// ran before stays in the transaction). Folio ids patched are added to `folio_ids`.
Result<records::CloneApplyResult> apply_db_patch_ops(db::Connection& conn, const std::vector<records::DbPatchOp>& ops,
                                                     std::set<std::string>& folio_ids);

}  // namespace quillmar::clone
