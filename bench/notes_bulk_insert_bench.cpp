// Inserting 10,000 generated notes into a fresh keyed notebook through `notes_db_bulk_insert`
// (the program's command table behind the real dispatcher: the rows read from the argument
// value, the write gate, the upsert statement in one transaction) against the floor: one
// plain prepared INSERT stepped per row in one transaction on a plain keyed connection to
// the same kind of file (schema made by the engine, write-ahead log, no automatic
// checkpoint). Each iteration starts from an empty notes.db; making it is not timed.
// "FromText" adds the parse of the message text a window sends, before the dispatch.
// The *Peak cases run one call each and report the rise of the resident-set high-water
// mark over the resident set just before the call (the argument value already built).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_app.h"
#include "cpu_meter.h"
#include "note_generator.h"
#include "quillmar/records/record.h"
#include "sqlite_floor.h"

namespace {

using namespace quillmar;
using namespace quillmar::bench;

constexpr int kRows = 10000;

const std::vector<records::NoteRow>& rows() {
  static const std::vector<records::NoteRow> r = generate_notes(kRows);
  return r;
}

BenchApp& app() {
  static BenchApp a;
  return a;
}

const std::string& command_folder() {
  static const std::string f = bench_root() + "/quillmar-notes-bench/bulk-command";
  return f;
}

const Json& command_args() {
  static const Json a = Json{{"notebookPath", command_folder()}, {"rows", json::to_value(rows())}};
  return a;
}

void fresh_command_notebook() {
  app().close_notebook(command_folder());
  create_empty_notebook(command_folder());
  app().open_notebook(command_folder());
}

void check(benchmark::State& state, const std::pair<bool, std::string>& reply) {
  if (!reply.first) state.SkipWithError(reply.second.c_str());
}

void report(benchmark::State& state, const CpuMeter& cpu) {
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BulkInsert(benchmark::State& state) {
  const Json& args = command_args();
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_command_notebook();
    Json copy = args;  // the dispatcher takes the message by value
    cpu.start();
    state.ResumeTiming();
    check(state, app().call("notes_db_bulk_insert", std::move(copy)));
    state.PauseTiming();
    cpu.stop();
    state.ResumeTiming();
  }
  report(state, cpu);
}

void BM_BulkInsertFromText(benchmark::State& state) {
  const std::string text = json::dump(command_args());
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_command_notebook();
    cpu.start();
    state.ResumeTiming();
    auto parsed = json::parse(text);
    if (!parsed.ok()) {
      state.SkipWithError(parsed.status().message().c_str());
      break;
    }
    check(state, app().call("notes_db_bulk_insert", std::move(*parsed)));
    state.PauseTiming();
    cpu.stop();
    state.ResumeTiming();
  }
  report(state, cpu);
}

void BM_BulkInsertFloor(benchmark::State& state) {
  const std::string folder = bench_root() + "/quillmar-notes-bench/bulk-floor";
  const auto& r = rows();
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    create_empty_notebook(folder);
    sqlite3* db = open_keyed_raw(folder + "/notes.db", kBenchKey);
    cpu.start();
    state.ResumeTiming();
    std::string err = insert_rows_plain(db, r);
    state.PauseTiming();
    cpu.stop();
    sqlite3_close_v2(db);
    if (!err.empty()) state.SkipWithError(err.c_str());
    state.ResumeTiming();
  }
  report(state, cpu);
}

void BM_BulkInsertPeak(benchmark::State& state) {
  fresh_command_notebook();
  Json copy = command_args();
  PeakRise peak;
  if (!peak.armed()) state.SkipWithError("clear_refs refused");
  for (auto _ : state) check(state, app().call("notes_db_bulk_insert", std::move(copy)));
  state.counters["rss_before_mib"] = peak.before_mib();
  state.counters["peak_rise_mib"] = peak.rise_mib();
}

BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BulkInsertFromText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BulkInsertFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BulkInsertPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
