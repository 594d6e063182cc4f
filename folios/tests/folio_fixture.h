#pragma once
// A keyed notes.db opened into a real pool, with the folio commands behind the real
// dispatcher; `call` answers the reply text, or "err:" and the error text.

#include <future>
#include <sstream>
#include <stdexcept>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/folios/commands.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folios::testing {

inline const char* kKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";

struct Notebook : db::testing::TestNotebook {
  Notebook() : TestNotebook(register_folio_commands, kKey) {}
  // The rows of a query as one text: columns joined by "|", rows by ";", NULL as "~".
  std::string query(const std::string& sql) {
    auto r = db::with_read_connection(pool(), path, std::nullopt, [&](db::Connection& c) -> Result<std::string> {
      QM_ASSIGN_OR_RETURN(auto s, c.prepare(sql));
      std::string out;
      for (;;) {
        QM_ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        if (!out.empty()) out += ";";
        for (int i = 0; i < s.column_count(); ++i) {
          if (i) out += "|";
          if (s.column_is_null(i)) {
            out += "~";
          } else if (s.column_type(i) == db::StorageClass::kInteger) {
            QM_ASSIGN_OR_RETURN(std::int64_t v, s.int64(i));
            out += std::to_string(v);
          } else {
            QM_ASSIGN_OR_RETURN(std::string v, s.text(i));
            out += v;
          }
        }
      }
      return out;
    });
    if (!r.ok()) throw std::runtime_error(r.status().message());
    return *r;
  }
  // A folio with the given id, parent, sort order and trash time.
  void folio(const std::string& id, const std::string& parent = "", int sort = 0, const std::string& trashed = "NULL") {
    exec(
        "INSERT INTO folios(id, notebook_id, name, parent_id, sort_order, created_at, updated_at, trashed_at) "
        "VALUES('" +
        id + "', 'nb', 'n" + id + "', " + (parent.empty() ? "NULL" : "'" + parent + "'") + ", " + std::to_string(sort) +
        ", 'c', 'u', " + trashed + ")");
  }
};

}  // namespace quillmar::folios::testing
