#pragma once
// Connection: one SQLite (SQLCipher) connection, owned; closed on destruction. Statement:
// one prepared statement of a connection, finalized on destruction. Every value reaches
// SQL through bound parameters; SQL text is fixed by the caller. Errors carry SQLite's own
// message unchanged (what `sql_error_string` hands to the interface); when SQLite found the
// file damaged or not a database at all, the status is a Corruption, else an Error.
// Thread safety: a Connection is used by one thread at a time (the pool's slot mutexes
// guarantee that); connections are opened without the library mutex.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmar::db {

class Connection;
namespace detail {
struct StatementCache;
}

// Flags of Connection::open (SQLite's numbers).
inline constexpr int kOpenFlagsCreate = 0x8046;    // read-write, create, URI names, no mutex
inline constexpr int kOpenFlagsNoCreate = 0x8042;  // read-write, URI names, no mutex
inline constexpr int kOpenFlagsReadOnly = 0x8041;  // read-only, URI names, no mutex

// The class of a stored value, numbered as SQLite numbers them.
enum class StorageClass { kInteger = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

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
  Status bind_double(int index, double value);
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
  // The class of column `i` of the current row (kNull for an index out of range).
  StorageClass column_type(int i) const;
  // Index of a result column by name; InvalidArgument "Invalid column name: <name>".
  Result<int> column_index(std::string_view name) const;

  // Typed readers; none converts a value from one storage class to another. A NULL in a
  // required column or a value of another class fails with "Invalid column type <Class> at
  // index: <i>, name: <name>"; an index out of range with "Invalid column index: <i>".
  // Text that is not valid UTF-8 fails with "Conversion error from type Text at index: <i>,
  // <the decoder's description of the fault>".
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  // The same into a string the caller keeps, so its storage serves row after row.
  Status text_into(int i, std::string& out) const;
  Status optional_text_into(int i, std::optional<std::string>& out) const;
  // The bytes of a TEXT value as stored, valid UTF-8 or not (for hashing stored content).
  Result<std::string> text_bytes(int i) const;
  // The same, and the bytes of a BLOB value (none for an empty one), as views into the
  // row: valid until the next step, reset or read of that column.
  Result<std::string_view> text_bytes_view(int i) const;
  Result<std::string_view> blob_view(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> optional_int64(int i) const;
  Result<double> real(int i) const;
  Result<std::optional<double>> optional_real(int i) const;
  Result<std::vector<std::uint8_t>> blob(int i) const;
  Result<std::optional<std::vector<std::uint8_t>>> optional_blob(int i) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> home = nullptr)
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  // Finalizes the statement, or hands it back reset to the cache it came from.
  void release();
  Status error(int rc) const;
  Status type_error(int i) const;
  // Ok when column `i` exists and holds a value of class `want`.
  Status expect_class(int i, StorageClass want) const;
  // True when column `i` exists and `read`, its class, is NULL.
  bool null_in_row(int i, StorageClass read) const;
  // The checked UTF-8 bytes of a TEXT value, valid until the next step or reset; the second
  // form is given the class already read.
  Result<std::string_view> checked_text(int i) const;
  Result<std::string_view> checked_text(int i, StorageClass read) const;
  template <class T, class Read>
  Result<std::optional<T>> optional_of(int i, Read read) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> home_;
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
  // Read-only on the file at `path`, named by its `readonly_uri`; `immutable` also tells
  // SQLite the file cannot change, so it takes no lock and reads or makes no companion file.
  static Result<Connection> open_read_only(const std::string& path, bool immutable);

  bool is_open() const { return db_ != nullptr; }
  // Closes now; later calls are no-ops.
  void close();

  // Runs a batch of statements without parameters.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // As prepare, for a statement the connection runs again and again (a save's SELECT and
  // UPDATE): a few recently used ones are kept compiled, and a released one goes back reset
  // with its parameters cleared. The text is the key, so pass fixed SQL only.
  Result<Statement> prepare_cached(std::string_view sql);
  // One statement without parameters or rows (BEGIN, COMMIT) through the cache.
  Status run_cached(std::string_view sql);
  // First column of the first row as an integer; an error when there is no row.
  Result<std::int64_t> query_int64(std::string_view sql);
  Result<std::string> query_text(std::string_view sql);

  // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE: sets it and answers the state read back.
  Result<bool> set_no_checkpoint_on_close(bool on);
  bool in_transaction() const;
  std::int64_t changes() const;

  // For the benchmarks that measure SQLite itself; the program goes through this class.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  Status error(int rc) const;
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

// The display text of a database error: the message, unchanged.
inline std::string sql_error_string(const Status& error) { return error.message(); }

}  // namespace quillmar::db
