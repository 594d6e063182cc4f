#pragma once
// Checks run before a notebook database is opened for inspection or cloning: whether a
// file declared plain really is a plain SQLite database, and keying a connection with a
// raw notebook key; and whether a folder still is a notebook folder, before it is written.
// Thread safety: plain functions; a connection is used by one thread.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"

namespace quillmar::db {

// Ok when the first 16 bytes of the file are the plain SQLite header. "source_db_missing"
// when the file cannot be opened (links followed); "plain_expected_but_encrypted" when the
// bytes cannot be read, are fewer than 16 or differ.
Status check_source_db(const std::string& db_path);

// Keys the connection with a raw key given as 64 hex digits; nothing without a key.
// "invalid_master_key_format" for any other text, else SQLite's message of the pragma.
Status apply_raw_key_pragma(Connection& conn, std::optional<std::string_view> key_hex);

// Whether the folder carries .notebookinfo or one of the migration markers (.migrating,
// ._migration_temp), each looked at without following a link; kError when one of them
// could not be looked at for another reason than its absence.
enum class NotebookMarker { kYes, kNo, kError };
NotebookMarker find_notebook_marker(const std::string& folder);

}  // namespace quillmar::db
