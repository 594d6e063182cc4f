/*
 * Takes a SQLite statement from preparation through binding, stepping and column reads to
 * finalization, and turns SQLite's result codes into Status values. The column readers look at the
 * storage class before they ask for a value, so SQLite's own conversions do not come into play,
 * and text is checked as UTF-8 as well. A column may be read only after step() has returned true
 * and before the next step or reset.
 */
#include "sql_statement.h"

namespace quillmar::links {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Bytes a sequence starting with `lead` should have; 0 for a byte that cannot start one.
int utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2. A
  // continuation byte (0x80 to 0xBF) met in lead position falls through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Allowed range of the second byte after `lead` (excludes overlongs, surrogates, > U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace

// Walks the text one sequence at a time and reports the first fault only. For the bytes 61 FF 62,
// index 0 is ASCII and FF has width 0, which gives "invalid utf-8 sequence of 1 bytes from index
// 1".
std::optional<std::string> describe_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const int width = utf8_width(p[i]);
    if (width == 1) {
      ++i;
      continue;
    }
    // Counts the bytes of the broken sequence, the way the error is usually reported.
    std::size_t bad_len = 1;
    // Turns false only when the text ends inside a sequence that was valid so far, as in 32 E2 82.
    // A wrong byte met earlier leaves it true, so the fault is reported as invalid and not as
    // incomplete.
    bool complete = true;
    if (width != 0) {
      for (int k = 1; k < width; ++k) {
        if (i + k >= n) {
          complete = false;
          break;
        }
        const unsigned char b = p[i + k];
        const bool ok = k == 1 ? second_byte_ok(p[i], b) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        // Counts the lead and the continuation bytes accepted so far: E2 82 41 stops at 41 with a
        // length of 2.
        bad_len = static_cast<std::size_t>(k) + 1;
      }
      if (complete && bad_len == static_cast<std::size_t>(width)) {
        i += width;
        continue;
      }
    }
    if (!complete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad_len) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

Status exec_sql(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Status::Ok();
  // Some failures leave no message, so the generic text for the code stands in. The text is copied
  // before msg is freed.
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Status::Error(text);
}

Result<SqlStatement> SqlStatement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so the view need not end in a zero byte.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db);
  }
  return SqlStatement(db, stmt);
}

SqlStatement::~SqlStatement() {
  // The handle is null after a move, since the move constructor takes it over; exactly one object
  // finalizes it.
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status SqlStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return sqlite_error(db_);
  return Status::Ok();
}

Status SqlStatement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_error(db_);
  return Status::Ok();
}

Result<bool> SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

// The result is dropped because sqlite3_reset only repeats the error of the last step, which
// step() has already returned.
void SqlStatement::reset() { sqlite3_reset(stmt_); }

Status SqlStatement::type_error(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return Status::Error(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, i)) +
                       " at index: " + std::to_string(i) + ", name: " + (name != nullptr ? name : ""));
}

Result<std::string> SqlStatement::text(int i) const {
  // The class must be read first: sqlite3_column_text may convert the value, after which the
  // column type is no longer defined.
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return type_error(i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is asked for after the text call, so it describes the UTF-8 form. Using it as
  // the length keeps embedded zero bytes.
  std::string value(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  if (auto why = describe_invalid_utf8(value)) {
    return Status::Error("Conversion error from type Text at index: " + std::to_string(i) + ", " + *why);
  }
  return value;
}

Result<std::optional<std::string>> SqlStatement::optional_text(int i) const {
  // NULL is tested before text(), which would refuse it as a wrong column type.
  if (is_null(i)) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string v, text(i));
  return std::optional<std::string>(std::move(v));
}

Result<std::int64_t> SqlStatement::int64(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return type_error(i);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<std::int64_t>> SqlStatement::optional_int64(int i) const {
  if (is_null(i)) return std::optional<std::int64_t>();
  QM_ASSIGN_OR_RETURN(std::int64_t v, int64(i));
  return std::optional<std::int64_t>(v);
}

}  // namespace quillmar::links
