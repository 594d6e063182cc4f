#pragma once
// WriteTx: ends a transaction that the caller has just begun on the writer connection.
// commit() issues COMMIT (and ROLLBACK when the connection is still inside the transaction
// after a failed COMMIT); any other exit rolls back. Rollback failures are ignored: the
// first error is the one reported. run_batch is the list-write shape built on it.
// Thread safety: one per connection use.
#include <string_view>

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

// One "BEGIN DEFERRED" transaction, `sql` prepared once and run once per item after
// `bind(statement, item)`; the first failure rolls the whole list back and is returned.
template <class Items, class Bind>
Status run_batch(db::Connection& c, std::string_view sql, const Items& items, Bind bind) {
  QM_TRY(c.exec("BEGIN DEFERRED"));
  WriteTx tx(c);
  {
    QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
    for (const auto& item : items) {
      QM_TRY(st.reset());
      QM_TRY(bind(st, item));
      QM_TRY(st.run());
    }
  }
  return tx.commit();
}

}  // namespace quillmar::notes
