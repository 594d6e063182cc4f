/*
 * Runs transaction control statements on a connection, and rolls back only while a transaction is
 * still open.
 */
#include "quillmar/links/write_transaction.h"

#include "sql_statement.h"

namespace quillmar::links::detail {

Status exec_transaction_sql(sqlite3* db, const char* sql) { return exec_sql(db, sql); }

void rollback_if_open(sqlite3* db) {
  // SQLite ends a transaction by itself on some errors, and a ROLLBACK after that would fail. The
  // result is ignored.
  if (sqlite3_get_autocommit(db) == 0) (void)exec_sql(db, "ROLLBACK");
}

}  // namespace quillmar::links::detail
