// Opening a keyed notebook of 50,000 notes through open_notes_db (writer, probe, WAL mode,
// migration check, two readers) against the floor: sqlite3_open_v2 + the key pragma + one
// SELECT count(*) on the same file. "Cold" drops the page cache of the file first
// (posix_fadvise DONTNEED, so it measures a read from disk where the kernel honours it);
// "warm" reopens a file whose pages are cached.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quillmar/db/open_notes_db.h"

namespace {

using namespace quillmar;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kNotes = 50000;

const std::string& folder() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "quillmar-db-open-bench").string();
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    auto e = db::open_notes_db({d + "/notes.db", d + "/notes.db-wal", d + "/notes.db-shm",
                                crypto::SecretBytes::from_text(kKey), true, nullptr});
    if (!e.ok()) {
      std::fprintf(stderr, "[bench] setup failed: %s\n", e.status().message().c_str());
      std::abort();
    }
    auto g = (*e)->writer->lock();
    db::Connection& w = *g.connection();
    (void)w.exec("BEGIN");
    auto st = w.prepare(
        "INSERT INTO notes (id, title, content, preview, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    std::string content(600, 'c');
    for (int i = 0; i < kNotes; ++i) {
      (void)st->bind_text(1, "note-" + std::to_string(i));
      (void)st->bind_text(2, "Title " + std::to_string(i));
      (void)st->bind_text(3, content);
      (void)st->bind_text(4, content.substr(0, 120));
      (void)st->bind_int64(5, 1700000000000LL + i);
      (void)st->run();
      (void)st->reset();
    }
    (void)w.exec("COMMIT");
    *st = db::Statement();
    g.take();  // closes with a full checkpoint pending: run one now
    e->reset();
    auto c = db::open_notes_db_file(d + "/notes.db", false);
    (void)db::apply_key(*c, kKey);
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return d;
  }();
  return dir;
}

void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void open_engine(benchmark::State& state, bool cold, bool count) {
  const std::string& d = folder();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_cache(d + "/notes.db");
      state.ResumeTiming();
    }
    auto e = db::open_notes_db({d + "/notes.db", d + "/notes.db-wal", d + "/notes.db-shm",
                                crypto::SecretBytes::from_text(kKey), false, nullptr});
    if (!e.ok()) {
      state.SkipWithError(e.status().message().c_str());
      break;
    }
    if (count) {
      auto g = (*e)->readers[0]->lock();
      auto n = g.connection()->query_int64("SELECT count(*) FROM notes");
      if (!n.ok() || *n != kNotes) state.SkipWithError("count");
    }
    benchmark::DoNotOptimize(e);
    state.PauseTiming();
    e = Status::Error("closed");  // closing is not part of the open
    state.ResumeTiming();
  }
}

void open_floor(benchmark::State& state, bool cold) {
  const std::string& d = folder();
  const std::string path = d + "/notes.db";
  const std::string key_sql = "PRAGMA key = \"x'" + kKey + "'\"";
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_cache(path);
      state.ResumeTiming();
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, key_sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM notes", -1, &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != kNotes) state.SkipWithError("count");
    sqlite3_finalize(st);
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
}

void BM_OpenNotesDb_Warm(benchmark::State& s) { open_engine(s, false, false); }
void BM_OpenNotesDb_Cold(benchmark::State& s) { open_engine(s, true, false); }
// The same work as the floor: the open, then one count on a reader.
void BM_OpenNotesDbCount_Warm(benchmark::State& s) { open_engine(s, false, true); }
void BM_OpenNotesDbCount_Cold(benchmark::State& s) { open_engine(s, true, true); }
void BM_Floor_Warm(benchmark::State& s) { open_floor(s, false); }
void BM_Floor_Cold(benchmark::State& s) { open_floor(s, true); }

BENCHMARK(BM_OpenNotesDb_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNotesDbCount_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNotesDb_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNotesDbCount_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Cold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
