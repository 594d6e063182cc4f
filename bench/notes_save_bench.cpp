// `notes_db_save_note_if_base` as a window sends it: 1,000 saves, one after another, of
// different notes of a 50,000-note plain notebook, each a JSON line to the real program
// (`quillmar --headless`, or $QUILLMAR_BENCH_PROGRAM to measure another build) answered
// before the next goes; against the floor: BEGIN IMMEDIATE, SELECT of the stored row,
// UPDATE of its content and time, COMMIT through the SQLite C API, prepared once, on a
// copy of the same file with the writer's settings. Each round starts from a fresh copy
// of the notebook (not timed); the cases report the median and 90th percentile of the
// single-save latencies. Run the cases in alternation (one --benchmark_filter each) for
// figures that compare.
// A third case puts the floor behind the same process boundary: this binary, started by the
// same client as the program, reads each line whole and answers it after the floor's
// transaction, parsing nothing. It shows what the pipe and the two processes' wake-ups cost
// on the machine, which no program answering over standard input can avoid.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "latencies.h"
#include "note_generator.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/notes/write_notes.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#include "quillmar/records/record.h"
#include "quillmar/testsupport/headless.h"

namespace {

using namespace quillmar;
using namespace quillmar::bench;

constexpr int kNotes = 50000;
constexpr int kSaves = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "[notes_save_bench] %s\n", what.c_str());
  std::abort();
}

std::string folder(const std::string& name) { return bench_root() + "/quillmar-notes-bench/" + name; }

// A plain (unkeyed) copy of the generated notebook, made once and kept beside it.
const std::string& pristine() {
  static const std::string plain = [] {
    const std::string keyed = cached_notebook(kNotes);
    const std::string out = folder("save-plain");
    const std::string stamp_path = out + "/generated.stamp";
    std::string stamp;
    std::getline(std::ifstream(keyed + "/generated.stamp"), stamp);
    std::string have;
    std::getline(std::ifstream(stamp_path), have);
    if (have == stamp && std::filesystem::exists(out + "/notes.db")) return out;
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    sqlite3* db = nullptr;
    const std::string sql = "PRAGMA key = \"x'" + std::string(kBenchKey) + "'\"; ATTACH DATABASE '" + out +
                            "/notes.db' AS plain KEY ''; SELECT sqlcipher_export('plain'); DETACH DATABASE plain;";
    if (sqlite3_open_v2((keyed + "/notes.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      die(std::string("export: ") + sqlite3_errmsg(db));
    }
    // The export leaves the schema version behind; the engine's migrations read it.
    sqlite3_stmt* version = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA main.user_version", -1, &version, nullptr) != SQLITE_OK ||
        sqlite3_step(version) != SQLITE_ROW) {
      die("user_version");
    }
    const std::string set_version = "PRAGMA plain.user_version = " + std::to_string(sqlite3_column_int(version, 0));
    sqlite3_finalize(version);
    if (sqlite3_exec(
            db,
            ("ATTACH DATABASE '" + out + "/notes.db' AS plain KEY ''; " + set_version + "; DETACH DATABASE plain;")
                .c_str(),
            nullptr, nullptr, nullptr) != SQLITE_OK) {
      die(std::string("version: ") + sqlite3_errmsg(db));
    }
    sqlite3_close_v2(db);
    sqlite3* plain = nullptr;
    if (sqlite3_open_v2((out + "/notes.db").c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(plain, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      die("wal");
    }
    sqlite3_close_v2(plain);
    std::ofstream(stamp_path) << stamp << "\n";
    return out;
  }();
  return plain;
}

// A fresh working copy of the plain notebook.
std::string fresh_copy(const std::string& name) {
  const std::string out = folder(name);
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::filesystem::copy_file(pristine() + "/notes.db", out + "/notes.db");
  // On disk before the first save, so that no save pays for writing the copy back.
  if (!os::fsync_path(out + "/notes.db").ok() || !os::fsync_dir(out).ok()) die("fsync of the copy");
  return out;
}

std::string sha256_hex(const std::string& text) {
  auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return crypto::encode_hex(crypto::ByteView(d.data(), d.size()));
}

// The saves: every 50th note gets an edited body, against the hash of the stored one.
struct Save {
  records::NoteRow row;
  std::string base_sha256;
};
const std::vector<Save>& saves() {
  static const std::vector<Save> s = [] {
    std::vector<records::NoteRow> rows = generate_notes(kNotes);
    std::vector<Save> out;
    for (int i = 0; i < kSaves; ++i) {
      records::NoteRow row = rows[static_cast<std::size_t>(i) * (kNotes / kSaves)];
      std::string base = sha256_hex(row.content);
      row.content += "<p>edited " + std::to_string(i) + "</p>";
      row.updated_at += 1000;
      out.push_back({std::move(row), std::move(base)});
    }
    return out;
  }();
  return s;
}

template <class F>
double timed_ms(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string program() {
  const char* p = std::getenv("QUILLMAR_BENCH_PROGRAM");
  return p != nullptr && *p != '\0' ? p : QUILLMAR_PROGRAM;
}

// The floor's transaction: BEGIN IMMEDIATE, the stored row's SELECT, the UPDATE, COMMIT,
// prepared once on a connection with the writer's settings.
class FloorWriter final {
 public:
  explicit FloorWriter(const std::string& nb) {
    if (sqlite3_open_v2((nb + "/notes.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT updated_at, content FROM notes WHERE id = ?1", -1, &sel_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, "UPDATE notes SET content = ?1, updated_at = ?2 WHERE id = ?3", -1, &up_, nullptr) !=
            SQLITE_OK) {
      die(std::string("floor open: ") + sqlite3_errmsg(db_));
    }
  }
  ~FloorWriter() {
    sqlite3_finalize(sel_);
    sqlite3_finalize(up_);
    sqlite3_close_v2(db_);
  }
  FloorWriter(const FloorWriter&) = delete;
  FloorWriter& operator=(const FloorWriter&) = delete;

  void save(const records::NoteRow& r) {
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(sel_, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(sel_) == SQLITE_ROW;
    benchmark::DoNotOptimize(sqlite3_column_int64(sel_, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(sel_, 1));
    sqlite3_reset(sel_);
    sqlite3_bind_text(up_, 1, r.content.data(), static_cast<int>(r.content.size()), SQLITE_STATIC);
    sqlite3_bind_int64(up_, 2, r.updated_at);
    sqlite3_bind_text(up_, 3, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(up_) == SQLITE_DONE;
    sqlite3_reset(up_);
    ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) die(std::string("floor save: ") + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* sel_ = nullptr;
  sqlite3_stmt* up_ = nullptr;
};

// The lines a window sends: the notebook's open, then one save per entry of saves().
std::vector<std::string> save_lines(const std::string& nb) {
  std::vector<std::string> lines;
  lines.push_back(json::dump(Json{{"id", 1}, {"cmd", "notes_db_open"}, {"args", {{"notebookPath", nb}}}}));
  for (std::size_t i = 0; i < saves().size(); ++i) {
    const Save& s = saves()[i];
    Json args = {{"notebookPath", nb}, {"row", json::to_value(s.row)}, {"expect", {{"content_sha256", s.base_sha256}}}};
    lines.push_back(json::dump(Json{{"id", i + 2}, {"cmd", "notes_db_save_note_if_base"}, {"args", args}}));
  }
  return lines;
}

// The saves sent one after another over standard input to `binary`, started as the program
// is, each answered before the next goes; `path_setting`, when not empty, names a setting of
// its environment that holds the notebook's path.
void saves_over_pipe(benchmark::State& state, const std::string& name, const std::string& binary,
                     const std::string& path_setting) {
  Latencies lat;
  for (auto _ : state) {
    const std::string nb = fresh_copy(name);
    const std::vector<std::string> lines = save_lines(nb);
    std::filesystem::path data = folder("save-data");
    std::filesystem::remove_all(data);
    std::vector<std::string> env;
    if (!path_setting.empty()) env.push_back(path_setting + "=" + nb);
    testing::HeadlessProgram p(binary, data.string(), "", env);
    const std::string opened = p.call(lines.front());
    if (opened.find("\"ok\"") == std::string::npos) {
      state.SkipWithError(opened.c_str());
      break;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::string reply;
      lat.ms.push_back(timed_ms([&] { reply = p.call(line); }));
      if (reply.find("\"status\":\"written\"") == std::string::npos) {
        state.SkipWithError(reply.c_str());
        break;
      }
    }
    p.finish();
  }
  lat.report(state);
}

void BM_SaveNoteIfBase(benchmark::State& state) { saves_over_pipe(state, "save-command", program(), ""); }

void BM_SaveNoteIfBaseFloor(benchmark::State& state) {
  Latencies lat;
  for (auto _ : state) {
    FloorWriter floor(fresh_copy("save-floor"));
    for (const Save& s : saves()) lat.ms.push_back(timed_ms([&] { floor.save(s.row); }));
  }
  lat.report(state);
}

// The floor behind the process boundary: started by HeadlessProgram as the program would be
// (the bench binary, with QUILLMAR_BENCH_PIPE_FLOOR naming the notebook), it answers the
// first line (the open) at once and each later one, read whole, after the floor's save of
// the matching row, then exits at the end of its input.
int serve_pipe_floor(const std::string& nb) {
  FloorWriter floor(nb);
  std::vector<char> block(std::size_t{1} << 20);
  std::string pending;
  std::size_t line = 0;
  for (;;) {
    auto n = os::read_some(0, block.data(), block.size());
    if (!n.ok() || *n == 0) return 0;
    pending.append(block.data(), *n);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; ++line) {
      std::string reply = "{\"id\":1,\"ok\":null}\n";
      if (line > 0) {
        floor.save(saves().at(line - 1).row);
        reply = "{\"id\":" + std::to_string(line + 1) + ",\"ok\":{\"status\":\"written\"}}\n";
      }
      if (!os::write_all(1, reply).ok()) return 1;
      pending.erase(0, nl + 1);
    }
  }
}

void BM_SaveNoteIfBasePipeFloor(benchmark::State& state) {
  saves_over_pipe(state, "save-pipe-floor", "/proc/self/exe", "QUILLMAR_BENCH_PIPE_FLOOR");
}

// The engine's own transaction, in process on a connection of its own: what the save costs
// without the message, the dispatch and the pool hand-offs.
void BM_SaveNoteIfBaseEngine(benchmark::State& state) {
  Latencies lat;
  for (auto _ : state) {
    const std::string nb = fresh_copy("save-engine");
    auto c = db::open_notes_db_file(nb + "/notes.db", false);
    if (!c.ok() || !c->exec("PRAGMA wal_autocheckpoint = 0").ok()) die("engine open");
    for (const Save& s : saves()) {
      records::NoteBaseExpect expect;
      expect.content_sha256 = s.base_sha256;
      Result<records::SaveIfBaseResult> r = Status::Error("not run");
      lat.ms.push_back(timed_ms([&] { r = notes::save_note_if_base_result(*c, s.row, expect); }));
      if (!r.ok() || r->status != "written") die("engine save: " + (r.ok() ? r->status : r.status().message()));
    }
  }
  lat.report(state);
}

BENCHMARK(BM_SaveNoteIfBase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveNoteIfBaseEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveNoteIfBaseFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveNoteIfBasePipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (const char* nb = std::getenv("QUILLMAR_BENCH_PIPE_FLOOR"); nb != nullptr && *nb != '\0') {
    return serve_pipe_floor(nb);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
