// The encrypted bulk insert of 10,000 note files (AES-256-GCM blobs of the note JSON,
// HTML bodies with a median near 4 KB) into a keyed notes.db, with the decode spread over
// 2 workers and over one worker per logical processor. "Decode" is the read-decrypt-parse
// step alone; "DecodeAndInsert" adds the one-transaction insert on the writer connection,
// which is what the command does after its key look-up. The files are made once, in a
// temporary notebook, from a seeded generator, so every run reads the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/notes/write_encrypted.h"
#include "quillmar/notes/write_notes.h"
#include "quillmar/records/json.h"

namespace {

using namespace quillmar;

// One key in two forms: fixture() decodes these 64 hex digits to 32 bytes for the note blobs, and
// hands the undecoded text to open_notes_db for the database.
const std::string kKey = "8f3a1c5e7b9d2f4a6c8e0b1d3f5a7c9e2b4d6f8a0c1e3b5d7f9a2c4e6b8d0f1a";
constexpr int kFiles = 10000;

// Japanese words among the English ones put multi-byte UTF-8 through encryption and JSON parsing,
// so byte sizes here exceed character counts.
const char* const kWords[] = {"the",      "meeting", "notes",    "project", "deadline", "draft",  "review",  "budget",
                              "summary",  "idea",    "garden",   "recipe",  "travel",   "book",   "chapter", "quote",
                              "会議",     "メモ",    "予定",     "買い物",  "旅行",     "読書",   "考え",    "記録",
                              "research", "outline", "question", "answer",  "tomorrow", "weekly", "report",  "list"};

// Joins n random words with single spaces; n of 0 gives an empty string. Each word advances the
// shared generator, so adding or removing a call changes the text of everything generated after
// it.
std::string words(std::mt19937& rng, int n) {
  // The distribution includes both ends, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// Editor-shaped HTML: paragraphs with inline marks, headings, lists, the odd link and
// comment paragraph, grown to a log-normal target size (median 4 KB).
std::string note_html(std::mt19937& rng) {
  // The median of a log-normal is e raised to its first parameter, so log(4096) puts the median
  // target at 4096 bytes; 0.6 sets the spread, one deviation up being about 7,460 bytes.
  std::lognormal_distribution<double> size(std::log(4096.0), 0.6);
  std::uniform_int_distribution<int> block(0, 9), len(6, 40);
  // The cap holds the long tail to a 65,536-byte target. Whole blocks are appended until the
  // target is reached, so the result can run past it by part of one block.
  const std::size_t target = static_cast<std::size_t>(std::min(size(rng), 64.0 * 1024));
  std::string html;
  while (html.size() < target) {
    // Values 0 to 4 choose one special block each, a tenth of the draws apiece; 5 to 9 fall to the
    // plain paragraph, which makes up about half.
    switch (block(rng)) {
      case 0:
        html += "<h2>" + words(rng, 4) + "</h2>";
        break;
      case 1:
        html += "<ul>";
        // len gives 6 to 40, so an item has 2 (6 / 4 + 1) to 11 (40 / 4 + 1) words.
        for (int i = 0; i < 4; ++i) html += "<li>" + words(rng, len(rng) / 4 + 1) + "</li>";
        html += "</ul>";
        break;
      case 2:
        html += "<p>" + words(rng, 5) + " <a href=\"https://example.org/" + words(rng, 1) + "\">link</a></p>";
        break;
      case 3:
        html += "<p data-vault-comment=\"1\">" + words(rng, 8) + "</p>";
        break;
      case 4:
        html += "<p><strong>" + words(rng, 3) + "</strong> " + words(rng, len(rng)) + " &amp; more</p>";
        break;
      default:
        html += "<p>" + words(rng, len(rng)) + " <em>" + words(rng, 2) + "</em></p>";
        break;
    }
  }
  return html;
}

struct Fixture {
  std::string notebook;
  std::vector<std::string> files;
  crypto::SecretBytes key;
  db::NoteDbPool pool;
};

// Built on the first call and shared by every case after it, alive until the process ends. Both
// benchmarks call it before their loops, which keeps the generation out of the timings.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->notebook = (std::filesystem::temp_directory_path() / "quillmar-encrypted-insert-bench").string();
    // Clears what an earlier run left, its notes.db included, so the database starts new.
    std::filesystem::remove_all(fx->notebook);
    std::filesystem::create_directories(fx->notebook);
    auto key = crypto::decode_master_key_hex(kKey);
    fx->key = std::move(*key);
    std::mt19937 rng(20261215);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < kFiles; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "n%07d", i);
      Json note = {{"id", id},
                   {"title", words(rng, 3)},
                   {"content", note_html(rng)},
                   {"tags", Json::array({"work", words(rng, 1)})},
                   {"isPinned", i % 17 == 0},
                   {"theme", "default"},
                   {"createdAt", "2024-03-01T10:00:00.250+09:00"},
                   {"updatedAt", "2024-06-01T08:30:00Z"}};
      std::string plain = note.dump();
      // Measures the HTML alone, before JSON escaping and encryption make the file larger.
      sizes.push_back(note["content"].get_ref<const std::string&>().size());
      auto blob = crypto::encrypt_blob(crypto::as_bytes(plain), fx->key);
      std::string text;
      crypto::write_encrypted_blob_json(text, *blob);
      char shard[16];
      // With 10,000 files i / 10000 is 0 throughout, so all land in shard_0001; a larger kFiles
      // would open shard_0002 at i = 10000.
      std::snprintf(shard, sizeof shard, "shard_%04d", i / 10000 + 1);
      std::string dir = fx->notebook + "/" + shard + "/" + id + "/._data";
      std::filesystem::create_directories(dir);
      std::string path = dir + "/note.enc";
      std::FILE* out = std::fopen(path.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
      fx->files.push_back(path);
    }
    // Only the middle element is needed, so a partial ordering that puts it at index 5000 replaces
    // a full sort.
    std::nth_element(sizes.begin(), sizes.begin() + kFiles / 2, sizes.end());
    std::fprintf(stderr, "[bench] %d note files, median HTML %zu bytes\n", kFiles, sizes[kFiles / 2]);
    const std::string& nb = fx->notebook;
    auto entry = db::open_notes_db({nb + "/notes.db", nb + "/notes.db-wal", nb + "/notes.db-shm",
                                    crypto::SecretBytes::from_text(kKey), true, nullptr});
    // The pool entry is filed under the notebook path, the same string clear_notes and the insert
    // pass to reach the writer.
    if (!entry.ok() || !db::pool_insert_entry(fx->pool, nb, *entry, std::nullopt).ok()) {
      std::fprintf(stderr, "[bench] setup failed\n");
      std::abort();
    }
    return fx;
  }();
  return *f;
}

// hardware_concurrency may return 0 when the count is unknown; the max keeps at least one worker.
std::size_t workers(const benchmark::State& state) {
  return state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                             : static_cast<std::size_t>(state.range(0));
}

// Empties the table between iterations, since each one inserts the same 10,000 ids.
void clear_notes(Fixture& f) {
  (void)db::with_write_connection(f.pool, f.notebook, std::nullopt, [](db::Connection& c) -> Result<int> {
    QM_TRY(c.exec("DELETE FROM notes"));
    return 0;
  });
}

void BM_Decode(benchmark::State& state) {
  Fixture& f = fixture();
  // Created before the loop, so its construction is not timed.
  notes::ParallelPool pool(workers(state));
  for (auto _ : state) {
    auto decoded = notes::read_encrypted_note_files(f.files, f.notebook, f.key, pool);
    // A short row count means some files were not decoded, and a time for less work would look
    // like a gain.
    if (decoded.rows.size() != kFiles) state.SkipWithError("files failed to decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  // Reports the real count, which the argument 0 does not show.
  state.counters["workers"] = static_cast<double>(pool.size());
}

void BM_DecodeAndInsert(benchmark::State& state) {
  Fixture& f = fixture();
  notes::ParallelPool pool(workers(state));
  for (auto _ : state) {
    // The delete stays off the clock; only decode and insert are measured.
    state.PauseTiming();
    clear_notes(f);
    state.ResumeTiming();
    // Decoding completes before the writer connection is borrowed, so the connection is held for
    // the insert alone.
    auto decoded = notes::read_encrypted_note_files(f.files, f.notebook, f.key, pool);
    auto written = db::with_write_connection(f.pool, f.notebook, std::nullopt, [&](db::Connection& c) -> Result<int> {
      QM_TRY(notes::bulk_insert_rows(c, decoded.rows));
      return 0;
    });
    if (!written.ok()) state.SkipWithError(written.status().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["workers"] = static_cast<double>(pool.size());
}

// Argument: workers (0 = one per logical processor).
BENCHMARK(BM_Decode)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// Wall time is used because pool workers do much of the work, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_DecodeAndInsert)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
