/*
 * Saves a note's content together with its cache file, keeping the time in the row in step with
 * the time of the file. The cache path is first checked to belong to the note, then the text is
 * written to a temporary file beside the cache file. After that the row is checked, the temporary
 * file is renamed into place and the content is stored with a time taken from the file. The
 * temporary file must exist before update_content_and_cache_tx is called. A failed rename does not
 * hold back the content; it only changes the time stored and the result word.
 */
#include "quillmar/notes/write_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "quillmar/db/sync_ignore.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/notes/write_notes.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::notes {
namespace {

constexpr const char* kInvalidPath = "note_cache_invalid_path";
// Used only when the rename failed: how far the row's time is put past an old cache file, and how
// far it may run ahead of now.
constexpr std::int64_t kMarginMs = 3000;

// Wants the prefix and at least four more characters, digits only: shard_0012 and shard_12345
// pass, shard_12 and shard_00a1 do not. The size test comes first and keeps the iterator past the
// prefix in range.
bool is_shard_folder_name(const std::string& name) {
  constexpr std::string_view kPrefix = "shard_";
  if (name.size() < kPrefix.size() + 4 || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One rename attempt; 0 or the errno. The temporary file was synced when it was written,
// so only the folder needs a sync afterwards. rename(2) is called here rather than
// through os::rename_errno because the retry rule needs the errno class.
int rename_once(const std::string& from, const std::string& to) {
  // Either fault point answers its errno before the rename is tried, so the temporary file is
  // still in its old place.
  if (!os::fault_point("note_cache.rename").ok()) return EIO;
  if (!os::fault_point("note_cache.rename_busy").ok()) return EBUSY;
  if (int err = os::rename_errno(from, to); err != 0) return err;
  (void)os::fsync_dir(os::parent_of(to));
  // The folder sync's result is dropped because the rename has already happened; an errno now
  // would make the caller treat a replaced cache file as a failed one.
  return 0;
}

// Compares before adding, since signed overflow is undefined. It needs b >= 0, or max - b would
// itself overflow. With a = max - 1000 and b = 3000 the answer is max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

records::ContentAndCacheUpdateResult skipped() { return {"skipped", 0, false, false}; }

}  // namespace

// Returns the bare file name, not a path. The folder must exist, but the cache file itself need
// not.
Result<std::string> note_cache_path(const std::string& cache_path) {
  std::string name = os::file_name(cache_path);
  if (name.empty() || name == "." || name == ".." || !records::is_valid_utf8(name)) return Status::Error(kInvalidPath);
  if (name != ".content_cache" && name != ".content_cache.enc") return Status::Error("note_cache_invalid_name");
  std::string parent = os::parent_of(cache_path);
  if (parent.empty()) return Status::Error(kInvalidPath);
  auto folder = os::canonicalize(parent);
  if (!folder.ok() || !os::is_dir(*folder)) return Status::Error("note_cache_folder_missing");
  return name;
}

// Both sides are canonicalized before they are compared, so a link or a ".." cannot make another
// folder pass for the note's own. For notebook /b and note n1, /b/shard_0003/n1/.content_cache
// passes and /b/shard_0003/n2/.content_cache does not.
Result<std::string> own_note_cache_file(const std::string& notebook_path, const std::string& note_id,
                                        const std::string& cache_path) {
  QM_ASSIGN_OR_RETURN(std::string name, note_cache_path(cache_path));
  // A relative path would be resolved against the working directory of the process, and note_id
  // must be a single name because it is compared with one folder name.
  if (!os::is_absolute(cache_path) || !os::is_plain_name(note_id)) return Status::Error(kInvalidPath);
  auto notebook = os::canonicalize(notebook_path);
  auto folder = os::canonicalize(os::parent_of(cache_path));
  if (!notebook.ok() || !folder.ok()) return Status::Error(kInvalidPath);
  // The note's folder is <notebook>/shard_NNNN/<note id>, exactly, after links are resolved.
  const std::string shard = os::parent_of(*folder);
  if (os::file_name(*folder) != note_id || !is_shard_folder_name(os::file_name(shard)) ||
      os::parent_of(shard) != *notebook) {
    return Status::Error(kInvalidPath);
  }
  // Built from the resolved folder, so later steps do not go through links in the path the caller
  // gave.
  return os::join(*folder, name);
}

Status write_file_with_ignore_mark(const std::string& path, const std::string& bytes) {
  QM_ASSIGN_OR_RETURN(db::MarkedFile file, db::write_dropbox_ignored_stream(path));
  Status st = os::rewrite_file_contents(file.file(), bytes);
  // Closed before the removal, since some platforms refuse to remove an open file. The status
  // answered is that of the write, not of the removal.
  file.file().close();
  if (!st.ok()) (void)os::remove_file(path);
  return st;
}

Result<PreparedCacheFile> prepare_note_cache_tmp(const std::string& notebook_path, const std::string& note_id,
                                                 const std::string& cache_path, const std::string& cache_text) {
  QM_ASSIGN_OR_RETURN(std::string cache_file, own_note_cache_file(notebook_path, note_id, cache_path));
  std::int64_t nanos = std::max<std::int64_t>(0, os::clock().wall_nanos());
  // The process id and the time keep the names of different writes apart: process 71 at 5000 gives
  // .content_cache.71-5000.tmp. Staying in the cache file's folder matters because a rename cannot
  // cross file systems.
  std::string tmp = cache_file + "." + std::to_string(os::process_id()) + "-" + std::to_string(nanos) + ".tmp";
  Status st = write_file_with_ignore_mark(tmp, cache_text);
  if (!st.ok()) return Status::Error("note_cache_tmp_failed: " + st.message());
  return PreparedCacheFile{std::move(cache_file), std::move(tmp)};
}

// Nothing is copied or removed here, so after a failure the caller still has to dispose of the
// temporary file.
Status atomic_rename_no_copy(const std::string& from, const std::string& to) {
  QM_ASSIGN_OR_RETURN(int err, os::rename_with_retries(from, to, rename_once));
  if (err == 0) return Status::Ok();
  return Status::Error(
      "atomic_rename_no_copy_failed: rename できませんでした（コピーには切り替えない・tmp は残す） (tmp=" + from +
      " → dest=" + to + ", rename エラー: " + os::error_text(err) + ")");
}

Result<std::int64_t> file_mtime_ms(const std::string& path) {
  QM_ASSIGN_OR_RETURN(os::FileStamp stamp, os::stat_path(path));
  // Refused before the division, which rounds towards zero and would turn a time just before the
  // epoch into 0. A failed stat is passed on unchanged, so callers can tell a missing file from
  // other errors.
  if (stamp.mtime_nanos < 0) return Status::IoError("file time lies before the Unix epoch");
  return stamp.mtime_nanos / 1000000;
}

// The row is checked before any file is touched, so a note that is gone, trashed or changed keeps
// its cache file. The rename comes before the update because the stored time is read from the
// renamed file.
Result<records::ContentAndCacheUpdateResult> update_content_and_cache_tx(
    db::Connection& c, const std::string& note_id, const std::string& content, std::int64_t expected_updated_at,
    const std::optional<std::string>& thumbnail_src, const std::optional<std::string>& thumbnail_resource_id,
    const std::string& tmp_path, const std::string& cache_path, std::int64_t now_ms) {
  if (content.empty()) return skipped();
  {
    QM_ASSIGN_OR_RETURN(db::Statement sel, c.prepare("SELECT updated_at, trashed_at FROM notes WHERE id = ?1"));
    QM_TRY(sel.bind_text(1, note_id));
    QM_ASSIGN_OR_RETURN(bool found, sel.step());
    if (!found) return skipped();
    QM_ASSIGN_OR_RETURN(std::int64_t stored, sel.int64(0));
    QM_ASSIGN_OR_RETURN(std::optional<std::int64_t> trashed_at, sel.optional_int64(1));
    if (trashed_at || stored != expected_updated_at) return skipped();
  }
  records::ContentAndCacheUpdateResult out{"written", now_ms, false, false};
  Status renamed = atomic_rename_no_copy(tmp_path, cache_path);
  if (renamed.ok()) {
    auto m = file_mtime_ms(cache_path);
    // A rename keeps the modification time, so this is when the temporary file was written and may
    // lie a little before now_ms.
    out.updated_at = m.ok() ? *m : now_ms;
  } else {
    std::fprintf(stderr, "[notes_db] NOTESDB_CACHE_REPLACE_FAILED: %s\n", renamed.message().c_str());
    const std::int64_t limit = saturating_add(now_ms, kMarginMs);
    auto m = file_mtime_ms(cache_path);
    // With now_ms = 100000 the limit is 103000. An old file at 98000 gives 101000, one at 90000
    // gives 100000, and one at 100500 gives 103500, which is over the limit. A missing file gives
    // now_ms. A file whose time cannot be read gives the limit itself and so is not flagged.
    std::int64_t candidate = m.ok()                    ? std::max(now_ms, saturating_add(*m, kMarginMs))
                             : m.status().IsNotFound() ? now_ms
                                                       : limit;
    out.cache_future_mtime = candidate > limit;
    if (out.cache_future_mtime) {
      // A cache file dated ahead of the row would keep counting as fresh; drop it.
      Status removed = os::remove_file(cache_path);
      // A file that is already gone counts as removed.
      out.cache_removed = removed.ok() || removed.IsNotFound();
      std::fprintf(stderr, "[notes_db] NOTESDB_CACHE_FUTURE_MTIME: removed=%s\n", out.cache_removed ? "true" : "false");
    }
    // Holds the row's time to the limit, so a file dated far ahead cannot pull it along: 103500 is
    // stored as 103000.
    out.updated_at = std::min(candidate, limit);
    out.result = "cache-failed";
  }
  QM_ASSIGN_OR_RETURN(std::string word,
                      update_content_if_unchanged_sql(c, note_id, content, out.updated_at, expected_updated_at,
                                                      thumbnail_src, thumbnail_resource_id));
  if (word != "written") return skipped();
  return out;
}

}  // namespace quillmar::notes
