/*
 * Wraps SQLite connections and prepared statements in move-only owners that report failures as
 * Status or Result. A Connection prepares Statements, whose values are bound, stepped and then
 * read by strict typed readers that refuse any storage class but their own. Cached statements go
 * back to an idle list shared with their connection when they are released, and are finalized
 * instead once that connection has closed. Errors pass through sqlite_status, which sets damaged
 * files apart from other failures.
 */
#include "quillmar/db/connection.h"

#include <sqlite3.h>

#include <utility>

#include "quillmar/db/db_util.h"
#include "quillmar/records/utf8.h"

namespace quillmar::db {
namespace {
// SQLite keeps retrying a locked database for up to 5 seconds before a call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// These checks tie the project's own constants to SQLite's values. The flags go to sqlite3_open_v2
// unchanged and column_type casts SQLite's codes directly, so a mismatch has to stop the build.
// NOMUTEX means SQLite does not serialize calls, so a connection and its statements must be used
// by one thread at a time.
static_assert(kOpenFlagsCreate == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kOpenFlagsNoCreate == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kOpenFlagsReadOnly == (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(static_cast<int>(StorageClass::kInteger) == SQLITE_INTEGER);
static_assert(static_cast<int>(StorageClass::kReal) == SQLITE_FLOAT);
static_assert(static_cast<int>(StorageClass::kText) == SQLITE_TEXT);
static_assert(static_cast<int>(StorageClass::kBlob) == SQLITE_BLOB);
static_assert(static_cast<int>(StorageClass::kNull) == SQLITE_NULL);

const char* storage_class_name(StorageClass type) {
  switch (type) {
    case StorageClass::kInteger:
      return "Integer";
    case StorageClass::kReal:
      return "Real";
    case StorageClass::kText:
      return "Text";
    case StorageClass::kBlob:
      return "Blob";
    case StorageClass::kNull:
      break;
  }
  return "Null";
}

// SQLite's message, as a Corruption when the result code says the file is damaged or is
// not a database (callers tell a broken file from other failures by that).
Status sqlite_status(int rc, std::string message) {
  // Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT. Without the mask such codes would pass as ordinary errors.
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return Status::Corruption(std::move(message));
  return Status::Error(std::move(message));
}
}  // namespace

namespace detail {
// Compiled statements handed back by their users, most recently used last. Shared with
// the statements that are out, so one released after its connection closed is simply
// finalized.
struct StatementCache {
  static constexpr std::size_t kKeep = 16;
  // Cleared when the connection closes; a statement released after that sees it and is not put
  // back.
  bool open = true;
  std::vector<sqlite3_stmt*> idle;

  void finalize_all() {
    for (sqlite3_stmt* st : idle) sqlite3_finalize(st);
    idle.clear();
  }
};
}  // namespace detail

// ---- Statement ----

Statement::~Statement() { release(); }
// The source is left with a null statement, so its destructor has nothing to release and the
// handle is returned or finalized once.
Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), home_(std::move(o.home_)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::move(o.home_);
  }
  return *this;
}

// Both members are emptied first, which makes a second call harmless, and the local pointer keeps
// the cache alive until the end.
void Statement::release() {
  sqlite3_stmt* st = std::exchange(stmt_, nullptr);
  std::shared_ptr<detail::StatementCache> home = std::move(home_);
  if (st == nullptr) return;
  if (home == nullptr || !home->open) {
    sqlite3_finalize(st);
    return;
  }
  // The reset ends the statement's hold on the database while it sits idle, and clearing the
  // bindings keeps old values from the next user. The reset's result is ignored because it only
  // repeats the error of the last step.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  home->idle.push_back(st);
  // With 16 idle statements, the 17th pushes out the front one, which was handed back longest ago.
  if (home->idle.size() > detail::StatementCache::kKeep) {
    sqlite3_finalize(home->idle.front());
    home->idle.erase(home->idle.begin());
  }
}

Status Statement::error(int rc) const { return sqlite_status(rc, sqlite3_errmsg(db_)); }

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // Bind indexes start at 1, while the column readers count from 0.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Status::Ok() : error(rc);
}
Status Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Status::Ok() : error(rc);
}
Status Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  return rc == SQLITE_OK ? Status::Ok() : error(rc);
}
Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? Status::Ok() : error(rc);
}
Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}
Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error(rc);
}
// Steps to the end and discards the rows, so it suits statements run for their effect.
Status Statement::run() {
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return Status::Ok();
  }
}
Status Statement::reset() {
  // The return code is dropped since a failed step has already reported the same error; this call
  // therefore succeeds in every case.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Status::Ok();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? n : "";
}
bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
StorageClass Statement::column_type(int i) const {
  // An index outside the row also reads as kNull, so callers that must tell it from a real NULL
  // check the range themselves.
  if (i < 0 || i >= column_count()) return StorageClass::kNull;
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, i));
}
// The match is exact and case-sensitive, and with duplicate names the lowest index wins.
Result<int> Statement::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i)
    if (column_name(i) == name) return i;
  return Status::InvalidArgument("Invalid column name: " + std::string(name));
}

Status Statement::type_error(int i) const {
  // The range is checked first because an out-of-range column has no class or name to report. Text
  // wanted from an integer in column 2 named n gives "Invalid column type Integer at index: 2,
  // name: n".
  if (i < 0 || i >= column_count()) return Status::InvalidArgument("Invalid column index: " + std::to_string(i));
  return Status::Error(std::string("Invalid column type ") + storage_class_name(column_type(i)) +
                       " at index: " + std::to_string(i) + ", name: " + column_name(i));
}
// No conversion takes place: an Integer 1 read through real() is an error, where SQLite itself
// would return 1.0.
Status Statement::expect_class(int i, StorageClass want) const {
  // Past the last column SQLite answers NULL, which no reader expects.
  if (column_type(i) != want) return type_error(i);
  return Status::Ok();
}

// Separates a stored NULL from a missing column. In a row of three columns, index 5 reads as kNull
// but gives false here, so the optional readers report an invalid index instead of none.
bool Statement::null_in_row(int i, StorageClass read) const {
  return read == StorageClass::kNull && i >= 0 && i < column_count();
}

// A NULL reads as none; anything else goes through the required reader.
template <class T, class Read>
Result<std::optional<T>> Statement::optional_of(int i, Read read) const {
  if (null_in_row(i, column_type(i))) return std::optional<T>();
  QM_ASSIGN_OR_RETURN(T v, (this->*read)(i));
  return std::optional<T>(std::move(v));
}

// Returns the bytes without checking that they are UTF-8. The view points into SQLite's memory and
// ends with the next step, reset or release of the statement.
Result<std::string_view> Statement::text_bytes_view(int i) const {
  QM_TRY(expect_class(i, StorageClass::kText));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The length is asked for after the text pointer, so it counts the bytes of the UTF-8 form just
  // fetched.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  return p != nullptr ? std::string_view(p, n) : std::string_view();
}
Result<std::string> Statement::text_bytes(int i) const {
  QM_ASSIGN_OR_RETURN(std::string_view v, text_bytes_view(i));
  return std::string(v);
}
Result<std::string_view> Statement::blob_view(int i) const {
  QM_TRY(expect_class(i, StorageClass::kBlob));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  // SQLite returns a null pointer for a zero-length blob; that becomes an empty view and not an
  // error.
  return p != nullptr ? std::string_view(p, n) : std::string_view();
}
// Takes the storage class from the caller, who has already read it. Text that is not valid UTF-8
// is an error describing the fault, and the returned view has the same short life as in
// text_bytes_view.
Result<std::string_view> Statement::checked_text(int i, StorageClass read) const {
  if (read != StorageClass::kText) return type_error(i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  const std::string_view v = p != nullptr ? std::string_view(p, n) : std::string_view();
  if (auto fault = records::find_utf8_fault(v)) {
    return Status::Error("Conversion error from type Text at index: " + std::to_string(i) + ", " +
                         records::describe_utf8_fault(*fault));
  }
  return v;
}
Result<std::string_view> Statement::checked_text(int i) const { return checked_text(i, column_type(i)); }
Result<std::string> Statement::text(int i) const {
  QM_ASSIGN_OR_RETURN(std::string_view v, checked_text(i));
  return std::string(v);
}
// Assigning reuses the capacity of the caller's string across rows. On failure the string keeps
// its former value.
Status Statement::text_into(int i, std::string& out) const {
  QM_ASSIGN_OR_RETURN(std::string_view v, checked_text(i));
  out.assign(v);
  return Status::Ok();
}
Status Statement::optional_text_into(int i, std::optional<std::string>& out) const {
  // The class is read once: a listing reads a couple of dozen columns of every row.
  const StorageClass read = column_type(i);
  if (null_in_row(i, read)) {
    out.reset();
    return Status::Ok();
  }
  QM_ASSIGN_OR_RETURN(std::string_view v, checked_text(i, read));
  // An existing string is assigned over so that its buffer is reused; a new one is made only when
  // the previous row had NULL.
  if (out)
    out->assign(v);
  else
    out.emplace(v);
  return Status::Ok();
}
Result<std::optional<std::string>> Statement::optional_text(int i) const {
  return optional_of<std::string>(i, &Statement::text);
}
Result<std::int64_t> Statement::int64(int i) const {
  QM_TRY(expect_class(i, StorageClass::kInteger));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}
Result<std::optional<std::int64_t>> Statement::optional_int64(int i) const {
  // The class is fetched once and serves both the NULL test and the type check, which optional_of
  // would do with two lookups.
  const StorageClass read = column_type(i);
  if (null_in_row(i, read)) return std::optional<std::int64_t>();
  if (read != StorageClass::kInteger) return type_error(i);
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
}
Result<double> Statement::real(int i) const {
  QM_TRY(expect_class(i, StorageClass::kReal));
  return sqlite3_column_double(stmt_, i);
}
Result<std::optional<double>> Statement::optional_real(int i) const { return optional_of<double>(i, &Statement::real); }
Result<std::vector<std::uint8_t>> Statement::blob(int i) const {
  QM_ASSIGN_OR_RETURN(std::string_view v, blob_view(i));
  return std::vector<std::uint8_t>(v.begin(), v.end());
}
Result<std::optional<std::vector<std::uint8_t>>> Statement::optional_blob(int i) const {
  return optional_of<std::vector<std::uint8_t>>(i, &Statement::blob);
}

// ---- Connection ----

Connection::~Connection() { close(); }
Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

// Takes ownership of the handle and gives it a fresh, empty statement cache.
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

// Can be called again without effect, since both members are emptied. The cache is closed first so
// that statements still out finalize themselves later.
void Connection::close() {
  if (cache_ != nullptr) {
    // Idle statements would keep the file open past the close.
    cache_->open = false;
    cache_->finalize_all();
    cache_.reset();
  }
  // The v2 close accepts unfinished statements: SQLite keeps the handle until the last of them is
  // finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied first because closing frees it.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return sqlite_status(rc, std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Result<Connection> Connection::open_read_only(const std::string& path, bool immutable) {
  // The URI already ends in "?mode=ro", so the second parameter is joined with "&". With immutable
  // set, SQLite takes no locks and looks for no changes, so the file must not be written to while
  // it is open.
  return open(readonly_uri(path) + (immutable ? "&immutable=1" : ""), kOpenFlagsReadOnly);
}

Status Connection::error(int rc) const { return sqlite_status(rc, sqlite3_errmsg(db_)); }

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Status::Ok();
  // The message is copied before the buffer is freed; without one, the general text for the code
  // stands in.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return sqlite_status(rc, std::move(text));
}

// Compiles the first statement in the text only. The result has no cache behind it, so it is
// finalized on release.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error(rc);
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (stmt == nullptr) return Status::Error("not an SQL statement");
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (cache_ != nullptr) {
    auto& idle = cache_->idle;
    // Searches from the most recently returned statement and needs the exact same SQL text. A
    // match leaves the list while it is in use, so a nested use of the same SQL compiles a second
    // statement.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (std::string_view(sqlite3_sql(*it)) != sql) continue;
      sqlite3_stmt* st = *it;
      // A reverse iterator's base lies one element past it, hence the step: for the last of three,
      // next(it).base() is index 2, the element itself.
      idle.erase(std::next(it).base());
      return Statement(db_, st, cache_);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long, which affects how
  // it allocates memory.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error(rc);
  }
  if (stmt == nullptr) return Status::Error("not an SQL statement");
  return Statement(db_, stmt, cache_);
}

// The statement goes back to the cache when it leaves scope, on failure as well as success.
Status Connection::run_cached(std::string_view sql) {
  QM_ASSIGN_OR_RETURN(Statement st, prepare_cached(sql));
  return st.run();
}

// Reads the first column of the first row and ignores further rows. No row is an error, and so is
// a value that is not an integer.
Result<std::int64_t> Connection::query_int64(std::string_view sql) {
  QM_ASSIGN_OR_RETURN(Statement st, prepare(sql));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  return st.int64(0);
}

Result<std::string> Connection::query_text(std::string_view sql) {
  QM_ASSIGN_OR_RETURN(Statement st, prepare(sql));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  return st.text(0);
}

// Returns the setting in force after the call. When it is on, closing the last connection leaves
// the log without a checkpoint.
Result<bool> Connection::set_no_checkpoint_on_close(bool on) {
  int state = -1;
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 1 : 0, &state);
  if (rc != SQLITE_OK) return error(rc);
  return state != 0;
}

// SQLite turns autocommit off between BEGIN and the end of the transaction, so 0 means one is
// open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace quillmar::db
