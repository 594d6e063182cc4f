#pragma once
// The schema of a notebook's notes.db (version 18, kept in PRAGMA user_version) and its
// migration: a new file gets the whole schema, an older file is upgraded step by step.
// Each step runs in its own transaction together with its user_version bump, so a failed
// step leaves the file at the version before it, reopenable and migratable again.
// Thread safety: functions on one connection, used by one thread.
#include <string_view>
#include <vector>

#include "quillmar/db/connection.h"

namespace quillmar::db {

inline constexpr int kSupportedSchemaVersion = 18;
inline constexpr int kFirstFutureSchemaVersion = 19;

// The 28 columns of `notes` in schema order.
const std::vector<std::string_view>& known_note_columns();

// Runs on the writer of a writable open, after the meta table exists. SQLite's message on
// failure; the fault point "notes_db.migrate_step" fails a step after its statements ran.
Status migrate_notes_db_schema(Connection& conn);

bool folios_has_trashed_at_column(Connection& conn);
bool notes_has_thumbnail_explicit_column(Connection& conn);
bool notes_has_trashed_at_column(Connection& conn);

}  // namespace quillmar::db
