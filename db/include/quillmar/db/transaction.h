#pragma once
// One explicit transaction on a connection: begun by the caller's BEGIN form, committed
// when the body succeeds, and rolled back (its own failure ignored) on every other way out
// while the connection is still inside it, a thrown exception and a failed COMMIT included.
// The first error is the one reported.
// Thread safety: as the connection (one thread at a time).

#include <type_traits>

#include "quillmar/db/connection.h"

namespace quillmar::db {

class RollbackUnlessCommitted final {
 public:
  explicit RollbackUnlessCommitted(Connection& c) : c_(c) {}
  ~RollbackUnlessCommitted() {
    if (c_.in_transaction()) (void)c_.exec("ROLLBACK");
  }
  RollbackUnlessCommitted(const RollbackUnlessCommitted&) = delete;
  RollbackUnlessCommitted& operator=(const RollbackUnlessCommitted&) = delete;

  // COMMIT; SQLite's message when it fails (the transaction is then rolled back on exit).
  Status commit() { return c_.run_cached("COMMIT"); }

 private:
  Connection& c_;
};

// `body()` returns Status or Result<T>; its statements must be finished when it returns.
template <class Body>
auto in_transaction(Connection& c, const char* begin_sql, Body&& body) -> std::invoke_result_t<Body> {
  QM_TRY(c.run_cached(begin_sql));
  RollbackUnlessCommitted rollback(c);
  auto r = body();
  if (!r.ok()) return r;
  QM_TRY(rollback.commit());
  return r;
}

}  // namespace quillmar::db
