#pragma once
// The notes-database command path of the diary and link commands: the task copies the
// notebook path and shared handles on the pool's maps into a job, hands it to the blocking
// pool and waits; the job runs one SQL function on a reader (behind the read gate) or on
// the writer (behind the write gate) of the notebook, always without a recovery token.
// Refusals reach the caller unchanged: a lease code ("notes_db_recovering",
// "notes_db_preserving"), "DB not open", "poisoned lock: another task failed inside", the
// SQL function's own error, or, when the job ends abnormally, the hand-off text
// "blocking task failed: <what>". No lock is held across the hand-off, no event emitted.
// Thread safety: call from a command task; the job runs on the blocking pool.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::links {

inline constexpr const char* kHandOffFailed = "blocking task failed: ";

// Runs `job` on the runtime's blocking pool. An exception that escapes the job becomes
// "blocking task failed: <what>".
template <class Job>
auto run_blocking_job(shell::Runtime& runtime, Job&& job) -> std::invoke_result_t<Job> {
  return runtime.blocking_job(kHandOffFailed, std::forward<Job>(job));
}

// `query(db::Connection&) -> Result<T>` on a reader of the notebook, on the blocking pool.
template <class Query>
auto read_notebook_db(shell::Runtime& runtime, const db::NoteDbPool& pool, std::string notebook_path, Query query) {
  return run_blocking_job(runtime, [maps = pool, path = std::move(notebook_path), query = std::move(query)]() mutable {
    return db::with_read_connection(maps, path, std::nullopt, [&](db::Connection& c) { return query(c); });
  });
}

// `work(db::Connection&) -> Status` on the notebook's writer, on the blocking pool.
template <class Work>
Status write_notebook_db(shell::Runtime& runtime, const db::NoteDbPool& pool, std::string notebook_path, Work work) {
  return run_blocking_job(runtime, [maps = pool, path = std::move(notebook_path), work = std::move(work)]() mutable {
    return db::with_write_connection(maps, path, std::nullopt, [&](db::Connection& c) { return work(c); });
  });
}

}  // namespace quillmar::links
