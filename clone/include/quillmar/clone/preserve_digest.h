#pragma once
// The content digest that proves a database copy equals its source: SHA-256 over the
// user version, every user table's name and column declarations, and the multiset of its
// rows (each row hashed on its own, the row hashes sorted), so row order, row ids,
// indexes, views, triggers, page layout and keys do not enter it. Byte layout:
// clone/preserve_digest.md.
// Thread safety: the caller has the connection to itself for the whole call.
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

// The digest of `schema` ("main", or an attached "src") as 64 lower-case hex digits. The
// errors of the schema readers pass through; a failed row read gives SQLite's message.
Result<std::string> compute_preserve_digest(db::Connection& conn, const std::string& schema);

}  // namespace quillmar::clone
