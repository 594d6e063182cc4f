#pragma once
// The floors the note benchmarks compare against: the same work done straight through the
// SQLite C API on a keyed notes.db, with nothing of the engine, the records or the
// dispatcher in between. Errors come back as SQLite's message (empty on success).
// Thread safety: one caller per connection.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/records/note_rows.h"

namespace quillmar::bench {

// sqlite3_open_v2 (read-write, no mutex) plus the raw key and the writer's own setting of no
// automatic checkpoint; aborts on failure. Close with sqlite3_close_v2.
sqlite3* open_keyed_raw(const std::string& db_path, const std::string& key_hex);

// BEGIN, one prepared plain INSERT of the 25 columns a note write carries, stepped once
// per row, COMMIT.
std::string insert_rows_plain(sqlite3* db, const std::vector<records::NoteRow>& rows);

// Prepares `sql`, steps every row and reads every column in its storage class (text bytes
// are touched, not copied); returns the row count, or -1 with `error` set.
struct ScanResult {
  std::int64_t rows = -1;
  std::uint64_t checksum = 0;  // keeps the reads from being optimised away
  std::string error;
};
ScanResult select_all_columns(sqlite3* db, const std::string& sql, const std::string& bind_text = {});

}  // namespace quillmar::bench
