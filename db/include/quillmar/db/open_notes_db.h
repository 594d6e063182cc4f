#pragma once
// Opening a notebook's notes.db: the writer (keyed when the notebook is encrypted), the
// schema probe, write-ahead-log mode without automatic checkpoints, the migration to the
// supported version and the two query-only readers. A file with a future schema that can
// still be read opens read-only.
// Paths are always handed to SQLite as absolute file names, never as URIs, so a folder
// named "file:x" or holding "?" opens as that folder.
// Thread safety: one open at a time per notebook (the caller holds the notebook lock);
// the result is private to the caller until it inserts it into the pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/platform/executor.h"

namespace quillmar::db {

struct OpenNotesDbRequest {
  std::string db_path;                         // <notebook>/notes.db
  std::string wal_path;                        // <notebook>/notes.db-wal
  std::string shm_path;                        // <notebook>/notes.db-shm
  std::optional<crypto::SecretBytes> key_hex;  // 64 hex digits; absent for a plain notebook
  bool create = false;
  // Marks the side files on its blocking pool without waiting; inline when null.
  os::Executor* runtime = nullptr;
};

// The entry, or: "notes_db_missing", "notes_db_no_ckpt_on_close_unavailable",
// "invalid_master_key_format", "notes_db_schema_unreadable:<v>", a migration error or
// SQLite's message (a wrong key: "file is not a database"). A failure leaves nothing open.
Result<std::shared_ptr<PoolEntry>> open_notes_db(const OpenNotesDbRequest& request);

// One connection with the open flags and no-checkpoint-on-close; "notes_db_missing" for a
// missing file without create.
Result<Connection> open_notes_db_file(const std::string& db_path, bool create);
// A query-only connection (keyed when a key is given).
Result<Connection> open_notes_db_reader(const std::string& db_path, std::optional<std::string_view> key_hex);

struct VersionProbe {
  enum class Kind { kSupported, kFutureReadable, kFutureUnreadable } kind = Kind::kSupported;
  std::int64_t version = 0;
};
VersionProbe probe_notes_db_version(Connection& writer);

// Runs PRAGMA key = "x'<64 hex>'" (a raw 32-byte key); the statement buffer is wiped
// whether it ran or not.
Status apply_key(Connection& conn, std::string_view key_hex);
bool is_valid_key_hex(std::string_view key_hex);
// The key text of an optional key, as the readers above take it.
inline std::optional<std::string_view> key_text(const std::optional<crypto::SecretBytes>& key_hex) {
  if (!key_hex) return std::nullopt;
  return crypto::as_text(*key_hex);
}

// Last write (Windows file time) and size of <folder>/notes.db, links followed; none on
// any metadata error.
struct WriteStamp {
  std::uint64_t last_write = 0;
  std::uint64_t size = 0;
};
std::optional<WriteStamp> notes_db_write_stamp(const std::string& folder);

// A regular file whose data is on the local disk (not a folder, not a link). Linux has no
// offline or recall-on-access attributes; any metadata error gives false.
bool is_plain_file(const std::string& path);

// Unix nanoseconds as a Windows file time (100 ns units since 1601-01-01).
std::uint64_t unix_nanos_to_filetime(std::int64_t nanos);

}  // namespace quillmar::db
