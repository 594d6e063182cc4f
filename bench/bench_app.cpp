/*
 * Drives application commands from inside the benchmark process. The constructor builds the
 * runtime, the state registry and the app handle, then the dispatcher over that handle and the
 * command table. Each call turns the dispatcher's reply callback into a blocking wait, while
 * notebooks are put into and erased from the registry's pool directly, not by command. The free
 * functions at the end read and reset the kernel's memory figures for this process.
 */
#include "bench_app.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "note_generator.h"
#include "quillmar/app/app.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"

namespace quillmar::bench {
namespace {

// The colon makes the field name match whole. stol skips the blanks and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120; a field that is not found gives 0.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace

BenchApp::BenchApp() {
  // The program's own pool sizes (run.cpp).
  runtime_ = std::make_unique<shell::Runtime>(std::max(4u, std::thread::hardware_concurrency()), 64);
  data_dir_ = bench_root() + "/quillmar-notes-bench/data";
  std::filesystem::create_directories(data_dir_);
  app::register_managed_state(states_);
  app_ = std::make_unique<shell::AppHandle>(host_, *runtime_, states_, data_dir_);
  app::register_commands(table_);
  dispatcher_ = std::make_unique<shell::Dispatcher>(*app_, table_);
}

BenchApp::~BenchApp() {
  // Commands run on the runtime, so they must drain before it shuts down; the members are
  // destroyed only after both steps.
  dispatcher_->wait_idle();
  runtime_->shutdown();
}

void BenchApp::open_notebook(const std::string& folder) {
  db::OpenNotesDbRequest req;
  req.db_path = folder + "/notes.db";
  req.wal_path = folder + "/notes.db-wal";
  req.shm_path = folder + "/notes.db-shm";
  req.key_hex = crypto::SecretBytes::from_text(kBenchKey);
  auto entry = db::open_notes_db(req);
  // The short circuit keeps *entry from being read after a failed open.
  if (!entry.ok() || !db::pool_insert_entry(states_.get<db::NoteDbPool>(), folder, *entry, std::nullopt).ok()) {
    std::fprintf(stderr, "[bench_app] open failed: %s\n",
                 entry.ok() ? "pool insert" : entry.status().message().c_str());
    std::abort();
  }
}

void BenchApp::close_notebook(const std::string& folder) {
  auto key = db::notebook_key(folder);
  auto pool = states_.get<db::NoteDbPool>().pool->lock();
  if (key.ok() && pool.ok()) (*pool)->erase(*key);
}

std::pair<bool, std::string> BenchApp::call(const std::string& name, Json args) {
  // Shared: the responder may still be inside set_value when the waiter wakes.
  auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto f = p->get_future();
  shell::CommandMessage m;
  m.name = name;
  m.args = std::move(args);
  m.window = "main";
  m.respond = [p](bool ok, std::string text) { p->set_value({ok, std::move(text)}); };
  dispatcher_->dispatch(std::move(m));
  // Waits without a timeout, so a command has to answer exactly once: a second set_value would
  // throw.
  return f.get();
}

long rss_kib() { return status_kib("VmRSS"); }
long peak_rss_kib() { return status_kib("VmHWM"); }

bool trim_and_reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the write; flushing hands it to the kernel now, so a refusal shows in the
  // state returned below.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace quillmar::bench
