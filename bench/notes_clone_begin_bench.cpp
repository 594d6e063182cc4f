// `notes_db_clone_begin` of the keyed 50,000-note notebook into a keyed destination
// through the program's command table (key look-ups, the checks of both folders, the
// export under the destination key, the user version, the digest of the source and of the
// copy, the detach and the open write transaction; the session is aborted untimed) against
// the floor measured in the same run: ATTACH, BEGIN, sqlcipher_export and COMMIT straight
// through the SQLite C API on the same files. The two alternate, so load on a shared
// machine touches both alike. Counters: the medians of both, the median of the pairs'
// ratios, and each digest's time measured on its own over the floor's copy, with its share
// of the begin.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "note_generator.h"
#include "quillmar/clone/preserve_digest.h"
#include "quillmar/db/db_util.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/migration_in_flight.h"

namespace {

using namespace quillmar;
using namespace quillmar::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNotes = 50000;
constexpr const char* kDestKey = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

struct Setup {
  std::string source;
  std::string dest;   // the command's destination
  std::string floor;  // the floor's
  std::string digest;
  std::unique_ptr<BenchApp> app;
  Json args;
};

void reserve(BenchApp& app, const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder + "/.migrating");
  if (!preserve::in_flight_add(app.states().get<preserve::MigrationInFlight>(), folder).ok()) std::abort();
}

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->source = cached_notebook(kNotes);
    const std::string root = bench_root() + "/quillmar-notes-bench";
    out->dest = root + "/clone-dest";
    out->floor = root + "/clone-floor";
    out->app = std::make_unique<BenchApp>();
    auto& states = out->app->states();
    const keys::KeyState keys{states.get<keys::NotebookKeyIndex>(), states.get<keys::MasterKeyBytesCache>(),
                              states.get<keys::NotebookKeyPins>()};
    if (!keys::register_notebook_key(keys, "bench-source", kBenchKey, "main").ok() ||
        !keys::register_notebook_key(keys, "bench-dest", kDestKey, "main").ok())
      std::abort();
    reserve(*out->app, out->dest);
    reserve(*out->app, out->floor);
    auto [ok, report] = out->app->call(
        "notes_db_inspect",
        {{"target", {{"notebook_path", out->source}, {"notebook_id", "bench-source"}, {"encrypted", true}}}});
    if (!ok) std::abort();
    out->digest = Json::parse(report).value("digest", "");
    out->args = {{"src", {{"notebook_path", out->source}, {"notebook_id", "bench-source"}, {"encrypted", true}}},
                 {"dest", {{"notebook_path", out->dest}, {"notebook_id", "bench-dest"}, {"encrypted", true}}},
                 {"expectedDigest", out->digest}};
    return out;
  }();
  return *s;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void must(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "[clone bench] %s: %s\n", sql.c_str(), msg ? msg : "?");
    std::abort();
  }
}

// The floor: the bare export into a fresh keyed file, closed; the copy's path.
std::string floor_export(const Setup& s) {
  const std::string copy = s.floor + "/notes.db.clone.tmp";
  fs::remove(copy);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK)
    std::abort();
  must(db, std::string("PRAGMA key = \"x'") + kDestKey + "'\"");
  must(db, "ATTACH DATABASE '" + db::readonly_uri(s.source + "/notes.db") + "' AS src KEY \"x'" + kBenchKey + "'\"");
  must(db, "BEGIN");
  must(db, "SELECT sqlcipher_export('main','src')");
  must(db, "COMMIT");
  sqlite3_close_v2(db);
  return copy;
}

// Each digest on its own over the floor's copy with the source attached: (source, copy) ms.
std::pair<double, double> digest_times(const Setup& s, const std::string& copy) {
  auto conn = db::Connection::open(copy, db::kOpenFlagsCreate);
  if (!conn.ok() || !db::apply_key(*conn, kDestKey).ok()) std::abort();
  if (!conn->exec("ATTACH DATABASE '" + db::readonly_uri(s.source + "/notes.db") + "' AS src KEY \"x'" + kBenchKey +
                  "'\"")
           .ok())
    std::abort();
  auto start = Clock::now();
  benchmark::DoNotOptimize(clone::compute_preserve_digest(*conn, "src"));
  const double a = ms_since(start);
  start = Clock::now();
  benchmark::DoNotOptimize(clone::compute_preserve_digest(*conn, "main"));
  return {a, ms_since(start)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CloneBeginVsFloor(benchmark::State& state) {
  Setup& s = setup();
  floor_export(s);  // warms the page cache of the source for both
  std::vector<double> begin_ms, floor_ms, ratios, src_digest_ms, copy_digest_ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto [ok, text] = s.app->call("notes_db_clone_begin", s.args);
    const double a = ms_since(start);
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    state.PauseTiming();
    s.app->call("notes_db_clone_abort", {{"sessionId", Json::parse(text).value("sessionId", "")}});
    state.ResumeTiming();
    start = Clock::now();
    const std::string copy = floor_export(s);
    const double b = ms_since(start);
    state.PauseTiming();
    auto [d_src, d_copy] = digest_times(s, copy);
    state.ResumeTiming();
    begin_ms.push_back(a);
    floor_ms.push_back(b);
    ratios.push_back(a / b);
    src_digest_ms.push_back(d_src);
    copy_digest_ms.push_back(d_copy);
  }
  const double begin = median(begin_ms);
  state.counters["begin_ms"] = begin;
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["src_digest_ms"] = median(src_digest_ms);
  state.counters["copy_digest_ms"] = median(copy_digest_ms);
  state.counters["src_digest_share"] = begin > 0 ? median(src_digest_ms) / begin : 0;
  state.counters["copy_digest_share"] = begin > 0 ? median(copy_digest_ms) / begin : 0;
}

BENCHMARK(BM_CloneBeginVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
