#pragma once
// The error texts of the notes library that the interface matches on; app/tests/wire_texts_test.cpp
// holds them to ui/client/errors.ts.

namespace quillmar::notes {

// A save into a database a newer program opened read-only: the engine's own words for a
// read-only database, with the code that tells why.
inline constexpr const char* kReadOnlyFuture = "attempt to write a readonly database (notes_db_read_only_future)";

}  // namespace quillmar::notes
