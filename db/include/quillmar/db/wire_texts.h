#pragma once
// The error texts of the database layer that the interface matches on; app/tests/wire_texts_test.cpp
// holds them to ui/client/errors.ts.

namespace quillmar::db {

// The notebook is not open (or is closing).
inline constexpr const char* kDbNotOpen = "DB not open";
// A recovery or a preservation holds the notebook's lease.
inline constexpr const char* kRecovering = "notes_db_recovering";
inline constexpr const char* kPreserving = "notes_db_preserving";
// A recovery entry was asked for before its check ran.
inline constexpr const char* kRecoveryEntryUnchecked = "notes_db_recovery_entry_unchecked";
// notes.db is not there and was not to be created.
inline constexpr const char* kNotesDbMissing = "notes_db_missing";
// Followed by the schema version found: a newer schema than this program reads.
inline constexpr const char* kSchemaUnreadablePrefix = "notes_db_schema_unreadable:";
// A write into a folder that holds no notebook marker, or whose markers could not be
// looked at, is refused.
inline constexpr const char* kRootNotWritable = "notes_db_root_not_writable";
inline constexpr const char* kRootUnverified = "notes_db_root_unverified";
// The engine cannot be told to skip its checkpoint when the connection closes.
inline constexpr const char* kNoCheckpointOnCloseUnavailable = "notes_db_no_ckpt_on_close_unavailable";

}  // namespace quillmar::db
