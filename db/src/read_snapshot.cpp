/*
 * Lets a second connection read the same WAL state as a first one: take captures the state of a
 * connection's open read transaction, and begin_on starts a transaction at that state on another.
 */
#include "quillmar/db/read_snapshot.h"

#include <sqlite3.h>

namespace quillmar::db {

void ReadSnapshot::Free::operator()(sqlite3_snapshot* s) const { sqlite3_snapshot_free(s); }

Result<ReadSnapshot> ReadSnapshot::take(Connection& c) {
  sqlite3_snapshot* s = nullptr;
  if (sqlite3_snapshot_get(c.raw(), "main", &s) != SQLITE_OK) return Status::Error(sqlite3_errmsg(c.raw()));
  ReadSnapshot out;
  out.snapshot_.reset(s);
  return out;
}

Status ReadSnapshot::begin_on(Connection& other) const {
  QM_TRY(other.exec("BEGIN"));
  if (sqlite3_snapshot_open(other.raw(), "main", snapshot_.get()) != SQLITE_OK) {
    Status e = Status::Error(sqlite3_errmsg(other.raw()));
    (void)other.exec("ROLLBACK");
    return e;
  }
  return Status::Ok();
}

Status ReadSnapshot::begin_like_no_snapshot(Connection& other) {
  QM_TRY(other.exec("BEGIN"));
  // BEGIN alone takes no read lock; this query starts the read. A snapshot needs a commit in the
  // WAL, so if take now succeeds, one has arrived since the first reader got none.
  Status read = other.query_int64("SELECT count(*) FROM sqlite_master").status();
  if (read.ok() && take(other).ok()) read = Status::Error("the file changed since the first reader began");
  if (!read.ok()) (void)other.exec("ROLLBACK");
  return read;
}

}  // namespace quillmar::db
