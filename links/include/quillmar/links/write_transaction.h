#pragma once
// A multi-row write as one transaction on a notebook's writer connection: "BEGIN
// DEFERRED" (the writer's default mode), the body, "COMMIT". The first failure is the
// result; after a failed body or commit "ROLLBACK" runs while the connection is still in
// the transaction (its own failure is ignored), so the database is left as it was.
// Thread safety: on a connection held by the calling thread.
#include "quillmar/records/status.h"

struct sqlite3;

namespace quillmar::links {

// SQLite's message for a failed begin, statement or commit, with no prefix.
template <class Body>
Status run_write_transaction(sqlite3* db, Body&& body);

namespace detail {
Status exec_transaction_sql(sqlite3* db, const char* sql);
void rollback_if_open(sqlite3* db);
}  // namespace detail

template <class Body>
Status run_write_transaction(sqlite3* db, Body&& body) {
  Status begin = detail::exec_transaction_sql(db, "BEGIN DEFERRED");
  if (!begin.ok()) return begin;
  Status result = body();
  if (result.ok()) result = detail::exec_transaction_sql(db, "COMMIT");
  if (!result.ok()) detail::rollback_if_open(db);
  return result;
}

}  // namespace quillmar::links
