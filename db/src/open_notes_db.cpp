/*
 * Opens an SQLite notes database as one writer and two query-only readers held in a PoolEntry.
 * Each connection is opened without checkpoint-on-close and, if there is a key, keyed before its
 * first query. The writer's user_version then decides whether the file is migrated, opened
 * read-only or refused. Readers are opened last, so they meet the finished schema.
 */
#include "quillmar/db/open_notes_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/db/db_util.h"
#include "quillmar/db/schema.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/db/wire_texts.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"

namespace quillmar::db {
namespace {

// A call that succeeds but yields false counts as a failure too, so no connection is handed out
// that may still checkpoint when it closes.
Status set_no_ckpt(Connection& c) {
  auto on = c.set_no_checkpoint_on_close(true);
  if (!on.ok() || !*on) return Status::Error(kNoCheckpointOnCloseUnavailable);
  return Status::Ok();
}

// An absolute file name: SQLite reads a name as a URI only when it begins with "file:",
// which an absolute path never does.
Result<std::string> sqlite_file_name(const std::string& db_path) {
  if (os::is_absolute(db_path)) return db_path;
  return os::canonicalize_lenient(db_path);
}

}  // namespace

// Converts to 100 ns ticks since 1601, the Windows FILETIME scale: 1000000000 ns gives 10000000 +
// 116444736000000000 = 116444736010000000. Dividing before adding keeps the sum within int64.
std::uint64_t unix_nanos_to_filetime(std::int64_t nanos) {
  constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;
  std::int64_t t = nanos / 100 + kEpochDiff100ns;
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// Exactly 64 hex digits, that is 32 bytes. This also keeps quotes out of the statement that
// apply_key builds.
bool is_valid_key_hex(std::string_view key_hex) {
  if (key_hex.size() != 64) return false;
  return std::all_of(key_hex.begin(), key_hex.end(), [](char c) { return records::hex_digit_value(c) >= 0; });
}

// Puts key_hex into the SQL unchecked, so is_valid_key_hex must have passed first. The statement
// text holds the key and is wiped even when exec fails.
Status apply_key(Connection& conn, std::string_view key_hex) {
  std::string stmt = concat_str_parts("PRAGMA key = \"x'", key_hex, "'\"");
  Status s = conn.exec(stmt);
  crypto::wipe(stmt);
  return s;
}

Result<Connection> open_notes_db_file(const std::string& db_path, bool create) {
  QM_ASSIGN_OR_RETURN(std::string name, sqlite_file_name(db_path));
  auto conn = Connection::open(name, create ? kOpenFlagsCreate : kOpenFlagsNoCreate);
  if (!conn.ok()) {
    // lstat sees a link itself, so a dangling link keeps SQLite's own error and is not reported as
    // missing.
    if (!create && os::lstat_path(name).status().IsNotFound()) return Status::Error(kNotesDbMissing);
    return conn.take_status();
  }
  QM_TRY(set_no_ckpt(*conn));
  return conn;
}

Result<Connection> open_notes_db_reader(const std::string& db_path, std::optional<std::string_view> key_hex) {
  QM_ASSIGN_OR_RETURN(Connection c, open_notes_db_file(db_path, false));
  if (key_hex) {
    QM_TRY(apply_key(c, *key_hex));
  }
  QM_TRY(c.exec("PRAGMA query_only = ON;"));
  return c;
}

// A failed version read gives the same default result as a supported version; the error is not
// reported here.
VersionProbe probe_notes_db_version(Connection& writer) {
  auto v = writer.query_int64("PRAGMA user_version");
  if (!v.ok() || *v < kFirstFutureSchemaVersion) return {};
  // Reading sqlite_master makes SQLite parse the whole schema, which fails if a newer version used
  // syntax this library does not know.
  auto readable = writer.query_int64("SELECT count(*) FROM sqlite_master");
  return {readable.ok() ? VersionProbe::Kind::kFutureReadable : VersionProbe::Kind::kFutureUnreadable, *v};
}

Result<std::shared_ptr<PoolEntry>> open_notes_db(const OpenNotesDbRequest& req) {
  std::string folder = os::parent_of(req.db_path);
  if (folder.empty()) folder = req.db_path;

  QM_ASSIGN_OR_RETURN(Connection writer, open_notes_db_file(req.db_path, req.create));
  if (req.key_hex) {
    if (!is_valid_key_hex(crypto::as_text(*req.key_hex))) return Status::Error("invalid_master_key_format");
    QM_TRY(apply_key(writer, crypto::as_text(*req.key_hex)));
  }

  auto entry = std::make_shared<PoolEntry>();
  VersionProbe probe = probe_notes_db_version(writer);
  switch (probe.kind) {
    case VersionProbe::Kind::kSupported:
      // WAL lets the readers go on while the writer writes. The mode is stored in the file, so a
      // future-version file is not switched.
      QM_TRY(writer.exec("PRAGMA journal_mode=WAL;"));
      break;
    case VersionProbe::Kind::kFutureReadable:
      std::fprintf(stderr,
                   "[notes_db_open] future-version notes.db (user_version=%lld, supported=%d); opening read-only: %s\n",
                   static_cast<long long>(probe.version), kSupportedSchemaVersion, folder.c_str());
      QM_TRY(writer.exec("PRAGMA query_only = ON;"));
      entry->future_version = static_cast<std::int32_t>(probe.version);
      break;
    case VersionProbe::Kind::kFutureUnreadable:
      std::fprintf(stderr,
                   "[notes_db_open] future-version notes.db schema is unreadable (user_version=%lld, supported=%d); "
                   "not opening: %s\n",
                   static_cast<long long>(probe.version), kSupportedSchemaVersion, folder.c_str());
      return Status::Error(kSchemaUnreadablePrefix + std::to_string(probe.version));
  }

  // The paths are copied because the task may run after this call has returned.
  auto mark = [wal = req.wal_path, shm = req.shm_path] { mark_sidecars_dropbox_ignored(wal, shm); };
  if (req.runtime != nullptr) {
    req.runtime->spawn_blocking(mark);
  } else {
    mark();
  }

  // With checkpoint-on-close off as well, the writer moves WAL content into the main file only on
  // an explicit checkpoint.
  QM_TRY(writer.exec("PRAGMA wal_autocheckpoint = 0"));
  if (!entry->future_version) {
    QM_TRY(writer.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
    QM_TRY(migrate_notes_db_schema(writer));
    // OR IGNORE keeps an existing row, so this value can lag behind user_version after an upgrade.
    QM_ASSIGN_OR_RETURN(Statement st,
                        writer.prepare("INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', ?1)"));
    QM_TRY(st.bind_text(1, std::to_string(kSupportedSchemaVersion)));
    QM_TRY(st.run());
  }

  for (int i = 0; i < 2; ++i) {
    QM_ASSIGN_OR_RETURN(Connection r, open_notes_db_reader(req.db_path, key_text(req.key_hex)));
    entry->readers.push_back(ConnectionSlot::make(std::move(r)));
  }
  entry->writer = ConnectionSlot::make(std::move(writer));
  if (req.key_hex) entry->key_hex = req.key_hex->clone();
  entry->db_path = req.db_path;
  entry->file = os::file_identity(req.db_path);
  return entry;
}

// Looks at the main file only, so a commit still in the WAL does not change the stamp.
std::optional<WriteStamp> notes_db_write_stamp(const std::string& folder) {
  auto st = os::stat_path(os::join(folder, "notes.db"));
  if (!st.ok()) return std::nullopt;
  return WriteStamp{unix_nanos_to_filetime(st->mtime_nanos), st->size};
}

bool is_plain_file(const std::string& path) {
  auto st = os::lstat_path(path);
  return st.ok() && !st->is_dir && !st->is_link;
}

}  // namespace quillmar::db
