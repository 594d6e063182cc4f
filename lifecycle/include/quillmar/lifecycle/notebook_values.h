#pragma once
// The small reads and writes of an open notebook database that the interface keeps there:
// the live-note count check, the live and trashed note ids, the notes a migration left
// out, and the meta key-value table with the migration status. Each takes the connection
// handed over by the engine's read or write pattern (note_db_pool.h) and leaves it in
// autocommit mode.
// Thread safety: per connection, one caller at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/lifecycle_records.h"

namespace quillmar::lifecycle {

Result<bool> live_note_count_equals(db::Connection& c, std::int64_t expected);

// One transaction on the writer, so both lists describe one state of the table.
Result<records::LiveSnapshot> read_live_snapshot(db::Connection& writer);

Result<std::vector<records::ExcludedNoteRow>> load_excluded_notes(db::Connection& c);
// All records or none.
Status upsert_excluded_notes(db::Connection& writer, const std::vector<records::ExcludedNoteRow>& rows);
Status delete_excluded_note(db::Connection& writer, const std::string& note_id);

Result<std::optional<std::string>> get_meta_value(db::Connection& c, const std::string& key);
Status set_meta_value(db::Connection& writer, const std::string& key, const std::string& value);
Result<bool> check_migration_status(db::Connection& c);
Status mark_migration_complete(db::Connection& writer);

}  // namespace quillmar::lifecycle
