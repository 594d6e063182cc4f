#pragma once
// For tests: a keyed notes.db in a temporary notebook folder, opened into a real pool,
// with the given commands behind the real dispatcher. `call` answers the reply text, or
// "err:" and the error text.
// Thread safety: one test thread drives it; commands run on its runtime.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db::testing {

inline constexpr const char* kTestKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";

// What the test host writes, readable while work a call left running still writes to it.
class SyncedOutput final : public std::ostream {
 public:
  SyncedOutput() : std::ostream(&buf_) {}
  std::string str() const { return buf_.text(); }
  void str(const std::string& text) { buf_.reset(text); }

 private:
  // No put area: every write reaches xsputn or overflow, under the lock.
  class Buf final : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard l(mu_);
      return text_;
    }
    void reset(const std::string& text) {
      std::lock_guard l(mu_);
      text_ = text;
    }

   protected:
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::lock_guard l(mu_);
      text_.append(p, static_cast<std::size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      std::lock_guard l(mu_);
      text_.push_back(traits_type::to_char_type(c));
      return c;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  Buf buf_;
};

class TestNotebook {
 public:
  explicit TestNotebook(const std::function<void(shell::CommandTable&)>& register_commands,
                        const std::string& key_hex = kTestKey) {
    states.manage(std::make_shared<NoteDbPool>());
    app = std::make_unique<shell::AppHandle>(host, runtime, states, dir.str());
    register_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
    path = dir.str();
    OpenNotesDbRequest req{path + "/notes.db", path + "/notes.db-wal", path + "/notes.db-shm",
                           crypto::SecretBytes::from_text(key_hex), true};
    auto entry = open_notes_db(req);
    if (!entry.ok()) throw std::runtime_error(entry.status().message());
    if (!pool_insert_entry(pool(), path, *entry, std::nullopt).ok()) throw std::runtime_error("pool insert failed");
  }

  // Work a call left running on the pools (closing released entries, marking side files)
  // finishes while the app, its state and the host are still here.
  ~TestNotebook() {
    dispatcher.reset();
    runtime.shutdown();
  }
  TestNotebook(const TestNotebook&) = delete;
  TestNotebook& operator=(const TestNotebook&) = delete;

  NoteDbPool& pool() { return states.get<NoteDbPool>(); }

  // Runs SQL on the writer; throws on failure.
  void exec(const std::string& sql) {
    auto st = with_write_connection(pool(), path, std::nullopt, [&](Connection& c) -> Result<int> {
      QM_TRY(c.exec(sql));
      return 0;
    });
    if (!st.ok()) throw std::runtime_error(st.status().message());
  }

  std::future<std::string> call_async(const std::string& name, const std::string& args_json) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell::CommandMessage m;
    m.name = name;
    m.args = Json::parse(args_json);
    m.window = "main";
    m.respond = [p](bool ok, const std::string& t) { p->set_value((ok ? "" : "err:") + t); };
    dispatcher->dispatch(std::move(m));
    return f;
  }
  std::string call(const std::string& name, const std::string& args_json) { return call_async(name, args_json).get(); }

  // The argument object {"notebookPath": <this notebook>, <more>}.
  std::string args(const std::string& more = "") {
    return "{\"notebookPath\":" + json::dump(Json(path)) + (more.empty() ? "" : "," + more) + "}";
  }

  quillmar::testing::TempDir dir;
  std::istringstream in;
  SyncedOutput out;
  headless::HeadlessHost host{in, out};
  shell::Runtime runtime{2, 4};
  shell::StateRegistry states;
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::string path;
};

}  // namespace quillmar::db::testing
