#pragma once
// WriteTx: ends a transaction that the caller has just begun on the writer connection.
// commit() issues COMMIT (and ROLLBACK when the connection is still inside the transaction
// after a failed COMMIT); any other exit rolls back. Rollback failures are ignored: the
// first error is the one reported. Thread safety: one per connection use.
#include "quillmar/db/connection.h"

namespace quillmar::notes {

class WriteTx final {
 public:
  explicit WriteTx(db::Connection& c) : c_(c) {}
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx() {
    if (!done_) rollback();
  }

  Status commit() {
    done_ = true;
    Status st = c_.exec("COMMIT");
    if (!st.ok()) rollback();
    return st;
  }

 private:
  void rollback() {
    if (c_.in_transaction()) (void)c_.exec("ROLLBACK");
  }
  db::Connection& c_;
  bool done_ = false;
};

}  // namespace quillmar::notes
