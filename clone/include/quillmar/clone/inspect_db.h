#pragma once
// What a conversion needs to know of a notebook database before it plans: the schema, the
// content digest, each table's row count, the counts of what a conversion drops or
// carries (trashed notes and the links from them, legacy "res:" order rows), the `meta`
// keys and the encrypted column pairs the program does not know. A table or column that
// is missing gives a zero or an empty list; names are matched exactly, letter case too.
// Thread safety: the caller has the connection to itself for the whole call.
#include "quillmar/db/connection.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

// The report of schema "main", or the text of the first failing step (no partial report).
Result<records::DbInspectReport> inspect_db(db::Connection& conn);

}  // namespace quillmar::clone
