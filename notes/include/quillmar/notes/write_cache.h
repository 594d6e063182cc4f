#pragma once
// The content-and-cache update of one note: the note's cache file (".content_cache" or
// ".content_cache.enc" in the note's own folder) is replaced by a prepared temporary file,
// and the row is written under the same modification-time guard as a plain content
// update, with `updated_at` taken from the new cache file's time (or a time near now
// when the replacement failed).
// A cache path is accepted only when it names the cache file of the note being written:
// <notebook>/shard_NNNN/<note id>/<cache name>, compared after canonicalisation; the note
// id must be a plain file name. So a caller cannot make this write a file elsewhere.
// Thread safety: free functions; the SQL step runs on the writer connection, held
// exclusively by the caller.
#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/records/result.h"

namespace quillmar::notes {

// The cache file's name, or "note_cache_invalid_path", "note_cache_invalid_name",
// "note_cache_folder_missing" (checked in that order).
Result<std::string> note_cache_path(const std::string& cache_path);

// The cache file, canonical folder joined with its name, when `cache_path` is the cache
// file of `note_id` in the notebook; else the note_cache_path codes or
// "note_cache_invalid_path".
Result<std::string> own_note_cache_file(const std::string& notebook_path, const std::string& note_id,
                                        const std::string& cache_path);

struct PreparedCacheFile {
  std::string cache_path;  // the checked cache file
  std::string tmp_path;    // the flushed temporary file beside it
};
// Checks the path and writes `cache_text` to a new temporary file beside the cache file,
// flushed to disk. Errors: the path codes above, "note_cache_tmp_failed: <io error>".
Result<PreparedCacheFile> prepare_note_cache_tmp(const std::string& notebook_path, const std::string& note_id,
                                                 const std::string& cache_path, const std::string& cache_text);

// Creates `path` as a new file carrying the sync-ignore mark when the volume allows it,
// writes `bytes` and syncs them to disk; a file it created but could not fill is deleted
// again. An existing path is AlreadyExists and is left alone.
Status write_file_with_ignore_mark(const std::string& path, const std::string& bytes);

// Renames `from` over `to` with the platform's retry rule for a refused rename (three
// retries after 50, 150, 400 ms; none while SKIP_RENAME_RETRY is set on this thread);
// never copies and never deletes `from`. Errors: "atomic_rename_tmp_missing: ...",
// "atomic_rename_no_copy_failed: ...".
Status atomic_rename_no_copy(const std::string& from, const std::string& to);

// The file's modification time in Unix milliseconds; NotFound when it is missing, an I/O
// error for a time before 1970.
Result<std::int64_t> file_mtime_ms(const std::string& path);

// The row check, the cache replacement and the guarded row write. `now_ms` is the time the
// step began.
Result<records::ContentAndCacheUpdateResult> update_content_and_cache_tx(
    db::Connection& c, const std::string& note_id, const std::string& content, std::int64_t expected_updated_at,
    const std::optional<std::string>& thumbnail_src, const std::optional<std::string>& thumbnail_resource_id,
    const std::string& tmp_path, const std::string& cache_path, std::int64_t now_ms);

}  // namespace quillmar::notes
