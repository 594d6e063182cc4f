#pragma once
// run_batch: the list-write shape of the note writes, on db/'s transaction guard.
// Thread safety: one per connection use.
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/db/transaction.h"

namespace quillmar::notes {

// One "BEGIN DEFERRED" transaction, `sql` prepared once and run once per item after
// `bind(statement, item)`; the first failure rolls the whole list back and is returned.
template <class Items, class Bind>
Status run_batch(db::Connection& c, std::string_view sql, const Items& items, Bind bind) {
  QM_TRY(c.exec("BEGIN DEFERRED"));
  db::RollbackUnlessCommitted tx(c);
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
