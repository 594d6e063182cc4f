/*
 * Does the benchmarks' database work with bare SQLite calls on one connection that the caller
 * holds. The caller opens the keyed connection first, passes it to the insert or the scan, and
 * closes it itself. The insert binds each row to one prepared statement inside a single
 * transaction, through small helpers that turn absent optionals into NULL. The scan steps a query
 * to its end and folds what it reads into a checksum.
 */
#include "sqlite_floor.h"

#include <cstdio>
#include <cstdlib>

namespace quillmar::bench {
namespace {

constexpr const char* kPlainInsert =
    "INSERT INTO notes (id, title, content, tags, theme, is_pinned, folio_id, sort_order, thumbnail_src, created_at, "
    "updated_at, preview, member_folio_ids, line_spacing, is_liked, is_bookmarked, label_ids, facet_values, "
    "noteinfo_backfilled, thumbnail_resource_id, thumbnail_mime, diary_pinned_at, scheduled_at, shard_num, "
    "thumbnail_explicit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25)";

// Lives as long as the program, so a pointer bound from it stays valid. It replaces an absent
// preview, which is thus stored as empty text, not NULL.
const std::string kEmpty;

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so v must stay alive and
// unchanged until the step that uses it is done.
void text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
void text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v)
    text(st, i, *v);
  else
    sqlite3_bind_null(st, i);
}
void integer(sqlite3_stmt* st, int i, std::optional<std::int64_t> v) {
  if (v)
    sqlite3_bind_int64(st, i, *v);
  else
    sqlite3_bind_null(st, i);
}
// Keeps three states apart for nullable columns: absent becomes NULL, false 0 and true 1.
std::optional<std::int64_t> flag(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

}  // namespace

sqlite3* open_keyed_raw(const std::string& db_path, const std::string& key_hex) {
  sqlite3* db = nullptr;
  const std::string key_sql = "PRAGMA key = \"x'" + key_hex + "'\"";
  // The key must be set before any statement touches the database's pages; the chain stops at the
  // first failure.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, key_sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "[sqlite_floor] open failed: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    std::abort();
  }
  return db;
}

std::string insert_rows_plain(sqlite3* db, const std::vector<records::NoteRow>& rows) {
  auto fail = [db] { return std::string(sqlite3_errmsg(db)); };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kPlainInsert, -1, &st, nullptr) != SQLITE_OK) return fail();
  for (const auto& r : rows) {
    text(st, 1, r.id);
    text(st, 2, r.title);
    text(st, 3, r.content);
    text(st, 4, r.tags);
    text(st, 5, r.theme);
    sqlite3_bind_int64(st, 6, r.is_pinned ? 1 : 0);
    text(st, 7, r.folio_id);
    integer(st, 8, r.sort_order);
    text(st, 9, r.thumbnail_src);
    sqlite3_bind_int64(st, 10, r.created_at);
    sqlite3_bind_int64(st, 11, r.updated_at);
    text(st, 12, r.preview ? *r.preview : kEmpty);  // bound static: never a temporary
    text(st, 13, r.member_folio_ids);
    text(st, 14, r.line_spacing);
    integer(st, 15, flag(r.is_liked));
    integer(st, 16, flag(r.is_bookmarked));
    text(st, 17, r.label_ids);
    text(st, 18, r.facet_values);
    sqlite3_bind_int64(st, 19, r.noteinfo_backfilled);
    text(st, 20, r.thumbnail_resource_id);
    text(st, 21, r.thumbnail_mime);
    text(st, 22, r.diary_pinned_at);
    text(st, 23, r.scheduled_at);
    sqlite3_bind_int64(st, 24, r.shard_num);
    integer(st, 25, r.thumbnail_explicit);
    if (sqlite3_step(st) != SQLITE_DONE) {
      // The message is copied before finalize and ROLLBACK, which can replace the connection's
      // last error.
      std::string e = fail();
      sqlite3_finalize(st);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
    // A reset keeps the old bindings, so all 25 parameters are bound again for each row, NULLs
    // included.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return {};
}

ScanResult select_all_columns(sqlite3* db, const std::string& sql, const std::string& bind_text) {
  ScanResult out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  // An empty bind_text leaves ?1 unbound, which SQLite reads as NULL.
  if (!bind_text.empty()) sqlite3_bind_text(st, 1, bind_text.data(), static_cast<int>(bind_text.size()), SQLITE_STATIC);
  std::int64_t n = 0;
  const int columns = sqlite3_column_count(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++n;
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          out.checksum += static_cast<std::uint64_t>(sqlite3_column_int64(st, i));
          break;
        case SQLITE_TEXT: {
          const unsigned char* p = sqlite3_column_text(st, i);
          int len = sqlite3_column_bytes(st, i);
          // Length plus last byte: "abc" adds 3 + 99 = 102.
          out.checksum += static_cast<std::uint64_t>(len) + (len > 0 ? p[len - 1] : 0);
          break;
        }
        default:
          break;
      }
    }
  }
  // A scan that fails midway leaves rows at -1, whatever n had reached.
  if (rc != SQLITE_DONE)
    out.error = sqlite3_errmsg(db);
  else
    out.rows = n;
  sqlite3_finalize(st);
  return out;
}

}  // namespace quillmar::bench
