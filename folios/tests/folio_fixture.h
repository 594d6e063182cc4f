#pragma once
// A keyed notes.db opened into a real pool, with the folio commands behind the real
// dispatcher; `call` answers the reply text, or "err:" and the error text.

#include <future>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/folios/commands.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folios::testing {

inline const char* kKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";

struct Notebook {
  quillmar::testing::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::Runtime runtime{2, 4};
  shell::StateRegistry states;
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::string path;

  Notebook() {
    states.manage(std::make_shared<db::NoteDbPool>());
    app = std::make_unique<shell::AppHandle>(host, runtime, states, dir.str());
    register_folio_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
    path = dir.str();
    db::OpenNotesDbRequest req{path + "/notes.db", path + "/notes.db-wal", path + "/notes.db-shm", kKey, true};
    auto entry = db::open_notes_db(req);
    if (!entry.ok()) throw std::runtime_error(entry.status().message());
    if (!db::pool_insert_entry(pool(), path, *entry, std::nullopt).ok()) throw std::runtime_error("insert");
  }
  db::NoteDbPool& pool() { return states.get<db::NoteDbPool>(); }

  void exec(const std::string& sql) {
    auto st = db::with_write_connection(pool(), path, std::nullopt, [&](db::Connection& c) -> Result<int> {
      QM_TRY(c.exec(sql));
      return 0;
    });
    if (!st.ok()) throw std::runtime_error(st.status().message());
  }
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
          } else {
            out += reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), i));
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
    exec("INSERT INTO folios(id, notebook_id, name, parent_id, sort_order, created_at, updated_at, trashed_at) VALUES('" +
         id + "', 'nb', 'n" + id + "', " + (parent.empty() ? "NULL" : "'" + parent + "'") + ", " + std::to_string(sort) +
         ", 'c', 'u', " + trashed + ")");
  }

  std::future<std::string> call_async(const std::string& name, const std::string& args) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell::CommandMessage m;
    m.name = name;
    m.args = Json::parse(args);
    m.window = "main";
    m.respond = [p](bool ok, const std::string& t) { p->set_value((ok ? "" : "err:") + t); };
    dispatcher->dispatch(std::move(m));
    return f;
  }
  std::string call(const std::string& name, const std::string& args) { return call_async(name, args).get(); }
  std::string args(const std::string& more = "") {
    return "{\"notebookPath\":" + json::dump(Json(path)) + (more.empty() ? "" : "," + more) + "}";
  }
};

}  // namespace quillmar::folios::testing
