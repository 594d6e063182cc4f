#pragma once
// For the note-write tests: a keyed notebook with the note write commands behind the real
// dispatcher, plus one-value SQL reads on its writer.
#include <cstdint>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/notes/write_commands.h"
#include "quillmar/records/json.h"

namespace quillmar::notes::testing {

inline constexpr const char* kWriteBookKey = "6a1f0c9e2b7d48e3a5c4f1b0d9e8c7a6b5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0";

struct WriteBook : db::testing::TestNotebook {
  WriteBook() : TestNotebook(register_note_write_commands, kWriteBookKey) {}
  std::string text(const std::string& sql) {
    auto r = db::with_write_connection(pool(), path, std::nullopt,
                                       [&](db::Connection& c) -> Result<std::string> { return c.query_text(sql); });
    return r.ok() ? *r : "err:" + r.status().message();
  }
  std::int64_t num(const std::string& sql) {
    auto r = db::with_write_connection(pool(), path, std::nullopt,
                                       [&](db::Connection& c) -> Result<std::int64_t> { return c.query_int64(sql); });
    return r.ok() ? *r : -999;
  }
  // Calls with {"notebookPath": ..., <more>}.
  std::string call(const std::string& name, const std::string& more) { return TestNotebook::call(name, args(more)); }
  // Puts a lease of `kind` on the notebook (none removes every lease).
  void lease(std::optional<db::LeaseKind> kind, std::uint64_t token = 9) {
    auto leases = pool().lease->lock();
    if (!kind) {
      (**leases).clear();
      return;
    }
    db::LeaseEntry l;
    l.kind = *kind;
    l.token = token;
    (**leases)[*db::notebook_key(path)] = l;
  }
};

}  // namespace quillmar::notes::testing
