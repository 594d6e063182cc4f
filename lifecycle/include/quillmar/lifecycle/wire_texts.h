#pragma once
// The error texts of the notebook lifecycle (opening a notebook's database) that the interface matches on;
// app/tests/wire_texts_test.cpp holds them to ui/client/errors.ts.

#include "quillmar/db/wire_texts.h"

namespace quillmar::lifecycle {

// A fresh database is refused while a quarantined one waits to be dealt with.
inline constexpr const char* kQuarantinePending = "notes_db_quarantine_pending";
// notes.db could not be examined, or a log of another body lies beside it.
inline constexpr const char* kBodyUnverified = "notes_db_body_unverified";
// Refusals to create notes.db in a folder: it holds no notebook marker or it could not be
// read (the database layer's texts), or it holds traces of an earlier database.
using db::kRootNotWritable;
using db::kRootUnverified;
inline constexpr const char* kAbsentWithTraces = "notes_db_absent_with_traces";
// An encrypted notebook is asked for while its key is not unlocked (or was evicted during
// the open).
inline constexpr const char* kNotebookLocked = "notebook_locked";

}  // namespace quillmar::lifecycle
