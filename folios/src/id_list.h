#pragma once
// One prepared single-parameter statement executed once per id, inside the caller's
// transaction. Thread safety: as the connection.

#include <string>
#include <vector>

#include "quillmar/db/connection.h"

namespace quillmar::folios {

inline Status run_for_each_id(db::Connection& c, const char* sql, const std::vector<std::string>& ids) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare(sql));
  for (const auto& id : ids) {
    QM_TRY(s.reset());
    QM_TRY(s.bind_text(1, id));
    QM_TRY(s.run());
  }
  return Status::Ok();
}

}  // namespace quillmar::folios
