#pragma once
// Seeded notebooks for the note benchmarks: rows that look like a user's notes (HTML bodies
// of paragraphs, headings, lists, links and inline formatting, a median body near 4 KB with
// a long tail; titles, tags, timestamps over three years) and keyed notes.db files holding
// them, built once per size and reused by later runs from a cache folder.
// The same seed always gives the same rows, so figures of separate runs compare.
// Thread safety: generate_notes is pure; cached_notebook is called from one thread.
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/records/note_rows.h"

namespace quillmar::bench {

inline constexpr std::uint32_t kNoteSeed = 20261215;
// The raw key of every generated notebook (64 hex digits, as the pool is given it).
inline constexpr const char* kBenchKey = "5b1f0c3e9a7d4b2e8c6f1a0d3b5e7c9f2a4d6b8e0c1f3a5d7b9e2c4f6a8d0b1e";
// A word of the vocabulary that nearly every body holds, and one that none holds.
inline constexpr const char* kCommonWord = "the";
inline constexpr const char* kMissingWord = "zyxquillmarabsent";

// `count` notes with ids "n000000".., previews derived from the bodies as the editor does.
std::vector<records::NoteRow> generate_notes(int count, std::uint32_t seed = kNoteSeed);

// Median and extremes of the body sizes, for the report.
struct BodySizeStats {
  std::size_t min = 0, median = 0, p90 = 0, max = 0, total = 0;
};
BodySizeStats body_size_stats(const std::vector<records::NoteRow>& rows);

// The folder benchmark files go in: $QUILLMAR_BENCH_DIR, else the system temp folder.
std::string bench_root();

// A notebook folder "<bench_root>/quillmar-notes-bench/n<count>" whose notes.db (schema
// from the database engine, keyed with kBenchKey, checkpointed, no WAL left) holds
// generate_notes(count). Reused when its stamp matches; otherwise rebuilt. Aborts on failure.
std::string cached_notebook(int count);

// Creates a fresh empty keyed notes.db in `folder` (removed first) through the engine and
// closes it again, checkpointed.
void create_empty_notebook(const std::string& folder);

}  // namespace quillmar::bench
