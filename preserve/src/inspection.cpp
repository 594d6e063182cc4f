/*
 * Opens a notebook database for reading while leaving no new files beside it, and reads single
 * values from its `meta` table. The opening goes from checks on the files, through the open and
 * the key, to a first real read that proves the content is readable. Lookups in `meta` consult the
 * schema before they prepare a query.
 */
#include "quillmar/preserve/inspection.h"

#include <algorithm>

#include "quillmar/db/schema_info.h"
#include "quillmar/db/source_checks.h"
#include "quillmar/platform/files.h"
#include "quillmar/preserve/session_registry.h"

namespace quillmar::preserve {
namespace {

// Any failure of the stat call counts as absent, not just a missing file.
bool exists_followed(const std::string& path) { return os::stat_path(path).ok(); }

}  // namespace

Result<db::Connection> open_db_for_inspection(const std::string& db_path, std::optional<std::string_view> key_hex,
                                              bool expected_encrypted) {
  if (!exists_followed(db_path)) return Status::Error("source_db_missing");
  const bool wal = exists_followed(path_with_suffix(db_path, "-wal"));
  // A log is read through its "-shm" index; with that missing, a connection would have to build
  // one next to the source.
  if (wal && !exists_followed(path_with_suffix(db_path, "-shm"))) return Status::Error("source_wal_unreadable");
  if (!expected_encrypted) QM_TRY(db::check_source_db(db_path));
  // A file in log mode whose log is gone (closed cleanly: no connection has it open) would
  // make even a read-only connection create an empty "-wal" and a "-shm" and leave them.
  // Opened as unchanging, the library creates and locks nothing; with no log and no
  // rollback journal the file alone is the whole database.
  const bool alone = !wal && !exists_followed(path_with_suffix(db_path, "-journal"));
  auto conn = db::Connection::open_read_only(db_path, alone);
  if (!conn.ok()) return Status::Error(conn.status().message());
  // The key has to be in place before the first statement that reads a page.
  QM_TRY(db::apply_raw_key_pragma(*conn, key_hex));
  QM_TRY(conn->exec("PRAGMA query_only = 1;"));
  // SQLite reads the file lazily, so a wrong key or a file that is no database shows up only at
  // the first query, not at the open.
  auto probe = conn->prepare("SELECT COUNT(*) FROM sqlite_master");
  // A failed prepare passes its status on here, so both kinds of failure end in the same
  // `source_unreadable` text.
  Result<std::int64_t> count = probe.ok() ? count_sqlite_master(*probe) : Result<std::int64_t>(probe.status());
  if (!count.ok()) return Status::Error("source_unreadable: " + count.status().message());
  return conn;
}

std::optional<db::Connection> open_source_readonly_blocking(const std::string& db_path,
                                                            std::optional<std::string_view> key_hex,
                                                            bool expected_encrypted) {
  // The reason for a failure is dropped here; a caller that has to report it uses
  // open_db_for_inspection itself.
  auto conn = open_db_for_inspection(db_path, key_hex, expected_encrypted);
  if (!conn.ok()) return std::nullopt;
  return std::move(*conn);
}

Result<std::int64_t> count_sqlite_master(db::Statement& st) {
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  return st.int64(0);
}

// Keeps three outcomes apart: an error status, an empty optional when no row matches, and the
// first row's text.
Result<std::optional<std::string>> query_meta_value_row(db::Statement& st, std::string_view param) {
  QM_TRY(st.bind_text(1, param));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string value, st.text(0));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> read_meta_value(db::Connection& conn, std::string_view key) {
  QM_ASSIGN_OR_RETURN(records::SchemaInfo schema, db::load_schema_info(conn));
  // A database without a `meta` table, or whose `meta` has no `key` column, answers "no value"
  // here; preparing the query against it would give an error instead.
  auto meta = std::find_if(schema.tables.begin(), schema.tables.end(), [](const auto& t) { return t.name == "meta"; });
  if (meta == schema.tables.end() ||
      std::none_of(meta->columns.begin(), meta->columns.end(), [](const auto& c) { return c.name == "key"; })) {
    return std::optional<std::string>();
  }
  QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare("SELECT value FROM meta WHERE key = ?1"));
  return query_meta_value_row(st, key);
}

}  // namespace quillmar::preserve
