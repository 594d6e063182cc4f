/*
 * Tests a notebook source without changing files: whether its database has a plain SQLite header,
 * whether its folder holds a marker, and whether a given key is well formed before it is applied.
 */
#include "quillmar/db/source_checks.h"

#include "quillmar/db/open_notes_db.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"

namespace quillmar::db {

Status check_source_db(const std::string& db_path) {
  auto file = os::File::open_following(db_path, os::File::Access::kRead);
  if (!file.ok()) return Status::Error("source_db_missing");
  char head[16];
  auto n = file->read_at(0, head, sizeof head);
  // The 16 bytes include the closing NUL, hence the explicit length. A file too short to hold them
  // gets the same error.
  if (!n.ok() || *n != sizeof head || std::string_view(head, sizeof head) != std::string_view("SQLite format 3\0", 16))
    return Status::Error("plain_expected_but_encrypted");
  return Status::Ok();
}

NotebookMarker find_notebook_marker(const std::string& folder) {
  // Any lookup error except not-found stops the search, so kNo means all three names are absent.
  for (const char* name : {"/.notebookinfo", "/.migrating", "/._migration_temp"}) {
    auto st = os::lstat_path(folder + name);
    if (st.ok()) return NotebookMarker::kYes;
    if (!st.status().IsNotFound()) return NotebookMarker::kError;
  }
  return NotebookMarker::kNo;
}

Status apply_raw_key_pragma(Connection& conn, std::optional<std::string_view> key_hex) {
  if (!key_hex) return Status::Ok();
  if (!is_valid_key_hex(*key_hex)) return Status::Error("invalid_master_key_format");
  return apply_key(conn, *key_hex);
}

}  // namespace quillmar::db
