#include "quillmar/db/connection.h"

#include <sqlite3.h>

#include <utility>

namespace quillmar::db {
namespace {
constexpr int kBusyTimeoutMs = 5000;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}
Statement::Statement(Statement&& o) noexcept : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Status Statement::error() const { return Status::Error(sqlite3_errmsg(db_)); }

Status Statement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return error();
  return Status::Ok();
}
Status Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return Status::Ok();
}
Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return Status::Ok();
}
Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}
Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}
Status Statement::run() {
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return Status::Ok();
  }
}
Status Statement::reset() {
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
Result<int> Statement::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i)
    if (column_name(i) == name) return i;
  return Status::InvalidArgument("Invalid column name: " + std::string(name));
}

Status Statement::type_error(int i) const {
  if (i < 0 || i >= column_count()) return Status::InvalidArgument("Invalid column index: " + std::to_string(i));
  return Status::Error(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, i)) +
                       " at index: " + std::to_string(i) + ", name: " + column_name(i));
}

Result<std::string> Statement::text(int i) const {
  QM_ASSIGN_OR_RETURN(std::string_view v, text_view(i));
  return std::string(v);
}
Result<std::string_view> Statement::text_view(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return type_error(i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}
Result<std::optional<std::string>> Statement::optional_text(int i) const {
  if (i >= 0 && i < column_count() && column_is_null(i)) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string v, text(i));
  return std::optional<std::string>(std::move(v));
}
Result<std::int64_t> Statement::int64(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return type_error(i);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}
Result<std::optional<std::int64_t>> Statement::optional_int64(int i) const {
  if (i >= 0 && i < column_count() && column_is_null(i)) return std::optional<std::int64_t>();
  QM_ASSIGN_OR_RETURN(std::int64_t v, int64(i));
  return std::optional<std::int64_t>(v);
}

// ---- Connection ----

Connection::~Connection() { close(); }
Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return Status::Error(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Status Connection::error() const { return Status::Error(sqlite3_errmsg(db_)); }

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Status::Ok();
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Status::Error(text);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error();
  }
  if (stmt == nullptr) return Status::Error("not an SQL statement");
  return Statement(db_, stmt);
}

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

Result<bool> Connection::set_no_checkpoint_on_close(bool on) {
  int state = -1;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 1 : 0, &state) != SQLITE_OK) return error();
  return state != 0;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace quillmar::db
