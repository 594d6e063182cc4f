// Loading a whole keyed notebook's metadata through `notes_db_load_all_meta` (the program's
// command table behind the real dispatcher: argument reads, the pool's reader, the rows
// mapped to records, thumbnails derived, the reply JSON text) against the floor: the same
// SELECT prepared on a plain keyed connection to the same file, every row stepped and every
// column read. Notebooks of 10,000, 50,000 and 200,000 generated notes, cached between runs.
// The *Peak cases run one call each and report the rise of the resident-set high-water
// mark over the resident set just before the call; run them one per process.
// Also `notes_db_search_note_ids` on 50,000 notes for a word no note holds and for one
// nearly every note holds, with the median and 90th percentile of single calls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "cpu_meter.h"
#include "latencies.h"
#include "note_generator.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/notes/note_queries.h"
#include "sqlite_floor.h"

namespace {

using namespace quillmar;
using namespace quillmar::bench;

const std::string kAllMetaSql =
    std::string(notes::kNoteMetaSelect) + " WHERE trashed_at IS NULL ORDER BY updated_at DESC, id DESC";
const std::string kSearchSql = "SELECT id FROM notes WHERE trashed_at IS NULL AND content LIKE ?1 ESCAPE '\\'";

BenchApp& app() {
  static BenchApp a;
  return a;
}

struct Notebook {
  std::string folder;
  sqlite3* raw = nullptr;  // the floor's own connection
  db::Connection reader;   // an engine reader outside the pool, for the stage cases
};

Notebook& notebook(int count) {
  static std::map<int, std::unique_ptr<Notebook>> open;
  auto& nb = open[count];
  if (!nb) {
    nb = std::make_unique<Notebook>();
    nb->folder = cached_notebook(count);
    app().open_notebook(nb->folder);
    nb->raw = open_keyed_raw(nb->folder + "/notes.db", kBenchKey);
    auto r = db::open_notes_db_reader(nb->folder + "/notes.db", std::string(kBenchKey));
    if (!r.ok()) std::abort();
    nb->reader = std::move(*r);
  }
  return *nb;
}

Json path_args(const Notebook& nb) { return Json{{"notebookPath", nb.folder}}; }

void load_all_meta(benchmark::State& state, bool derive_thumbnails) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  Json args = path_args(nb);
  if (!derive_thumbnails) args["deriveThumbnails"] = false;
  std::size_t bytes = 0;
  CpuMeter cpu;
  cpu.start();
  for (auto _ : state) {
    auto [ok, text] = app().call("notes_db_load_all_meta", args);
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  cpu.stop();
  cpu.report(state);
  state.counters["reply_mib"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_LoadAllMeta(benchmark::State& state) { load_all_meta(state, true); }
void BM_LoadAllMetaNoThumbnails(benchmark::State& state) { load_all_meta(state, false); }

void BM_LoadAllMetaFloor(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  CpuMeter cpu;
  cpu.start();
  for (auto _ : state) {
    ScanResult r = select_all_columns(nb.raw, kAllMetaSql);
    if (r.rows != state.range(0)) {
      state.SkipWithError(r.error.empty() ? "row count" : r.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.checksum);
  }
  cpu.stop();
  cpu.report(state);
}

// The stages of the command without the dispatcher: the query mapped to records, and the
// records written as the reply text.
void BM_LoadAllMetaStageQuery(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = notes::query_all_meta(nb.reader, {});
    if (!r.ok() || static_cast<std::int64_t>(r->size()) != state.range(0)) {
      state.SkipWithError("query");
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
}

// The command's step itself, on the benchmark thread without the dispatcher: the reply text
// written row by row from the select, with the thumbnails derived.
void BM_LoadAllMetaStageStep(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  CpuMeter cpu;
  cpu.start();
  for (auto _ : state) {
    auto text = notes::query_all_meta_text(nb.reader, {}, nb.folder);
    if (!text.ok()) {
      state.SkipWithError(text.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  cpu.stop();
  cpu.report(state);
}

// The count of live notes the command takes first, to size its reply.
void BM_LoadAllMetaStageCount(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto n = notes::count_live_notes(nb.reader);
    if (!n.ok() || *n != state.range(0)) {
      state.SkipWithError("count");
      break;
    }
  }
}

// The text is written as the command writes it: into one buffer sized beforehand (here
// from the first call's length), a record at a time.
void BM_LoadAllMetaStageText(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  auto r = notes::query_all_meta(nb.reader, {});
  if (!r.ok()) state.SkipWithError("query");
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text;
    text.reserve(size);
    text += '[';
    for (std::size_t i = 0; i < r->size(); ++i) {
      if (i > 0) text += ',';
      json::write(text, (*r)[i]);
    }
    text += ']';
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
}

// One call after the high-water mark is lowered to the current resident set.
template <class Fn>
void peak_of_one(benchmark::State& state, Fn fn) {
  PeakRise peak;
  if (!peak.armed()) state.SkipWithError("clear_refs refused");
  for (auto _ : state) fn();
  state.counters["rss_before_mib"] = peak.before_mib();
  state.counters["peak_rise_mib"] = peak.rise_mib();
}

void BM_LoadAllMetaPeak(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  Json args = path_args(nb);
  peak_of_one(state, [&] {
    auto [ok, text] = app().call("notes_db_load_all_meta", args);
    if (!ok) state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text.data());
  });
}

void BM_LoadAllMetaFloorPeak(benchmark::State& state) {
  Notebook& nb = notebook(static_cast<int>(state.range(0)));
  peak_of_one(state, [&] { benchmark::DoNotOptimize(select_all_columns(nb.raw, kAllMetaSql).checksum); });
}

std::string search_pattern(std::int64_t which) {
  return std::string("%") + (which == 0 ? kMissingWord : kCommonWord) + "%";
}

void BM_SearchNoteIds(benchmark::State& state) {
  Notebook& nb = notebook(50000);
  Json args = path_args(nb);
  args["keyword"] = search_pattern(state.range(0));
  Latencies lat;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto [ok, text] = app().call("notes_db_search_note_ids", args);
    lat.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    hits = Json::parse(text).size();
  }
  lat.report(state);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchNoteIdsFloor(benchmark::State& state) {
  Notebook& nb = notebook(50000);
  const std::string pattern = search_pattern(state.range(0));
  Latencies lat;
  std::int64_t hits = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ScanResult r = select_all_columns(nb.raw, kSearchSql, pattern);
    lat.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.rows < 0) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    hits = r.rows;
  }
  lat.report(state);
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_LoadAllMeta)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaNoThumbnails)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoadAllMetaFloor)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaStageQuery)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaStageStep)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaStageCount)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaStageText)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAllMetaPeak)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LoadAllMetaFloorPeak)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// 0: a word no note holds; 1: "the", in nearly every note.
BENCHMARK(BM_SearchNoteIds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_SearchNoteIdsFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
