#pragma once
// SqlStatement: one statement prepared on a notebook connection for a single call, with
// bound parameters and column readers that accept only the storage class a column is
// declared to hold. No value is converted from one class to another: a row that breaks
// the mapping fails the whole query with the text the interface expects.
// Thread safety: used by the one thread that holds the connection.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::links {

// SQLite's own message for the connection's last failure, unchanged.
inline Status sqlite_error(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

// Runs one statement without parameters (transaction control); SQLite's message on failure.
Status exec_sql(sqlite3* db, const char* sql);

// Why `text` is not valid UTF-8, or none when it is.
std::optional<std::string> describe_invalid_utf8(std::string_view text);

class SqlStatement final {
 public:
  static Result<SqlStatement> prepare(sqlite3* db, std::string_view sql);
  ~SqlStatement();
  SqlStatement(SqlStatement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  SqlStatement& operator=(SqlStatement&&) = delete;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // Parameters count from 1, as "?1" in the SQL.
  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  // True while a row is ready, false once done.
  Result<bool> step();
  // Ready for the next run with the same SQL (bindings are replaced by the next bind).
  void reset();

  // "Invalid column type <Class> at index: <i>, name: <name>" for any other class or a
  // NULL in a required column; "Conversion error from type Text at index: <i>, <why>"
  // for text that is not UTF-8.
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> optional_int64(int i) const;

 private:
  SqlStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  Status type_error(int i) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Steps `st` to the end, mapping each row with `map(const SqlStatement&) -> Result<Row>`;
// the first failure ends it with no list.
template <class Row, class Map>
Result<std::vector<Row>> collect_rows(SqlStatement& st, Map&& map) {
  std::vector<Row> rows;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool has_row, st.step());
    if (!has_row) return rows;
    QM_ASSIGN_OR_RETURN(Row row, map(static_cast<const SqlStatement&>(st)));
    rows.push_back(std::move(row));
  }
}

}  // namespace quillmar::links
