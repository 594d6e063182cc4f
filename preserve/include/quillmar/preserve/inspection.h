#pragma once
// Read-only inspection of a notebook database outside the pool: one opener for every look
// into a notes.db, and the reader of one value of its `meta` table. The opener never
// creates or writes anything: a "-wal" without its "-shm" is refused before opening (the
// library would make the "-shm"), the file is opened read-only through its read-only URI
// (a file without "-wal" and "-journal" as unchanging, so that a log-mode file closed
// cleanly gets no new "-wal" and "-shm") and the connection is switched to queries only.
// Thread safety: plain functions; a connection is used by one thread at a time.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/records/result.h"

namespace quillmar::preserve {

// Opens `db_path` for inspection with an optional raw key (64 hex digits). Errors, in the
// order checked: "source_db_missing", "source_wal_unreadable", for a file not expected to
// be encrypted "plain_expected_but_encrypted" (or "source_db_missing"), SQLite's open
// message, "invalid_master_key_format" or the key pragma's message, the query-only
// pragma's message, "source_unreadable: <message>" (a wrong or missing key shows here).
Result<db::Connection> open_db_for_inspection(const std::string& db_path, std::optional<std::string_view> key_hex,
                                              bool expected_encrypted);

// The same for the source of a session begin: a failure is dropped (none).
std::optional<db::Connection> open_source_readonly_blocking(const std::string& db_path,
                                                            std::optional<std::string_view> key_hex,
                                                            bool expected_encrypted);

// The single integer of the statement's first row, or SQLite's message.
Result<std::int64_t> count_sqlite_master(db::Statement& st);
// The text of the first row's first column with `param` bound as ?1; none without a row.
// A value that is not text (NULL among them) fails with the reader's message.
Result<std::optional<std::string>> query_meta_value_row(db::Statement& st, std::string_view param);

// The `value` of `key` in the `meta` table: none when there is no row, no table named
// "meta" or no column "key" in it; an error for a failed schema read or query.
Result<std::optional<std::string>> read_meta_value(db::Connection& conn, std::string_view key);

}  // namespace quillmar::preserve
