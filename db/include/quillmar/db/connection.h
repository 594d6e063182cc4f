#pragma once
// Connection: one SQLite (SQLCipher) connection, owned; closed on destruction. Statement:
// one prepared statement of a connection, finalized on destruction. Every value reaches
// SQL through bound parameters; SQL text is fixed by the caller. Errors carry SQLite's own
// message unchanged (what `sql_error_string` hands to the interface).
// Thread safety: a Connection is used by one thread at a time (the pool's slot mutexes
// guarantee that); connections are opened without the library mutex.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmar::db {

class Connection;

class Statement final {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQL ("?1").
  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& value);
  Status bind_optional_int64(int index, std::optional<std::int64_t> value);

  // True when a row is ready, false when the statement is done; SQLite's message on error.
  Result<bool> step();
  // Runs to completion (rows are discarded).
  Status run();
  Status reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool column_is_null(int i) const;
  // Index of a result column by name; InvalidArgument "Invalid column name: <name>".
  Result<int> column_index(std::string_view name) const;

  // Typed readers. A NULL in a required column or a value of another storage class fails
  // with "Invalid column type <Class> at index: <i>, name: <name>".
  Result<std::string> text(int i) const;
  // The same check, the bytes left in place: valid until the next step, reset or read of
  // the column in another type.
  Result<std::string_view> text_view(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> optional_int64(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status error() const;
  Status type_error(int i) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection final {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // sqlite3_open_v2 with the given flags; the busy timeout (5000 ms) and extended result
  // codes are set at once. SQLite's message on failure (no connection is left open).
  static Result<Connection> open(const std::string& filename, int flags);

  bool is_open() const { return db_ != nullptr; }
  // Closes now; later calls are no-ops.
  void close();

  // Runs a batch of statements without parameters.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // First column of the first row as an integer; an error when there is no row.
  Result<std::int64_t> query_int64(std::string_view sql);
  Result<std::string> query_text(std::string_view sql);

  // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE: sets it and answers the state read back.
  Result<bool> set_no_checkpoint_on_close(bool on);
  bool in_transaction() const;
  std::int64_t changes() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Status error() const;
  sqlite3* db_ = nullptr;
};

// The display text of a database error: the message, unchanged.
inline std::string sql_error_string(const Status& error) { return error.message(); }

}  // namespace quillmar::db
