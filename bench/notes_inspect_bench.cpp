// `notes_db_inspect` of a keyed notebook of 50,000 generated notes through the program's
// command table (the key resolved from the key index, a read-only connection of its own,
// the schema, the content digest of every row, the row counts and the other counts, the
// reply text) against the floor measured in the same run: a keyed connection opened
// straight through the SQLite C API on the same file, every user table scanned once with
// every column read, and closed. The two run in alternation, so load on a shared machine
// touches both alike; the counters give the medians of both and the median of the pairs'
// ratios. The *Peak cases run one call each (run them one per process).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "note_generator.h"
#include "quillmar/clone/preserve_digest.h"
#include "quillmar/preserve/inspection.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "sqlite_floor.h"

namespace {

using namespace quillmar;
using namespace quillmar::bench;
using Clock = std::chrono::steady_clock;

constexpr int kNotes = 50000;
constexpr const char* kNotebookId = "bench-notebook";

struct Setup {
  std::string folder;
  std::unique_ptr<BenchApp> app;
  Json args;
};

// The notebook, and the program with its key registered the way an unlock does. The
// notebook is not opened into the pool: the inspection never uses it.
Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->folder = cached_notebook(kNotes);
    out->app = std::make_unique<BenchApp>();
    auto& states = out->app->states();
    Status registered =
        keys::register_notebook_key({states.get<keys::NotebookKeyIndex>(), states.get<keys::MasterKeyBytesCache>(),
                                     states.get<keys::NotebookKeyPins>()},
                                    kNotebookId, kBenchKey, "main");
    if (!registered.ok()) std::abort();
    out->args = {{"target", {{"notebook_path", out->folder}, {"notebook_id", kNotebookId}, {"encrypted", true}}},
                 {"dbFile", nullptr}};
    return out;
  }();
  return *s;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: open and key, read every column of every user table once, close.
std::int64_t floor_scan(const std::string& db_path) {
  sqlite3* db = open_keyed_raw(db_path, kBenchKey);
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  std::int64_t rows = 0;
  for (const auto& t : tables) {
    ScanResult r = select_all_columns(db, "SELECT * FROM \"" + t + "\"");
    if (r.rows < 0) std::abort();
    rows += r.rows;
    benchmark::DoNotOptimize(r.checksum);
  }
  sqlite3_close_v2(db);
  return rows;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_InspectVsFloor(benchmark::State& state) {
  Setup& s = setup();
  const std::string db_path = s.folder + "/notes.db";
  floor_scan(db_path);  // warms the page cache of the file for both
  std::vector<double> inspect_ms, floor_ms, ratios;
  for (auto _ : state) {
    auto start = Clock::now();
    auto [ok, text] = s.app->call("notes_db_inspect", s.args);
    const double a = ms_since(start);
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    start = Clock::now();
    benchmark::DoNotOptimize(floor_scan(db_path));
    const double b = ms_since(start);
    inspect_ms.push_back(a);
    floor_ms.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["inspect_ms"] = median(inspect_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["ratio"] = median(ratios);
}

// Stages on a connection opened for inspection: the digest alone, and each count query.
void BM_InspectStage(benchmark::State& state) {
  Setup& s = setup();
  static const char* kSql[] = {nullptr, "SELECT COUNT(*) FROM notes", "SELECT COUNT(*) FROM notes WHERE trashed_at IS NOT NULL"};
  auto conn = preserve::open_db_for_inspection(s.folder + "/notes.db", std::string_view(kBenchKey), true);
  if (!conn.ok()) return state.SkipWithError(conn.status().message().c_str());
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(clone::compute_preserve_digest(*conn, "main"));
    } else {
      benchmark::DoNotOptimize(conn->query_int64(kSql[state.range(0)]));
    }
  }
}

void BM_InspectPeak(benchmark::State& state) {
  Setup& s = setup();
  PeakRise peak;
  if (!peak.armed()) state.SkipWithError("clear_refs refused");
  for (auto _ : state) {
    auto [ok, text] = s.app->call("notes_db_inspect", s.args);
    if (!ok) state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["rss_before_mib"] = peak.before_mib();
  state.counters["peak_rise_mib"] = peak.rise_mib();
}

void BM_FloorPeak(benchmark::State& state) {
  Setup& s = setup();
  PeakRise peak;
  if (!peak.armed()) state.SkipWithError("clear_refs refused");
  for (auto _ : state) benchmark::DoNotOptimize(floor_scan(s.folder + "/notes.db"));
  state.counters["rss_before_mib"] = peak.before_mib();
  state.counters["peak_rise_mib"] = peak.rise_mib();
}

BENCHMARK(BM_InspectVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_InspectStage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InspectPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FloorPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
