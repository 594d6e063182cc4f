/*
 * Tells this process's own changes to notes.db apart from foreign ones, and moves the write-ahead
 * log back into the database. A registry under one mutex holds, per folder, the last stamp seen, a
 * baseline stamp, a pending change flag and a count of own writes under way. Both checkpoints run
 * inside a NotesDbSelfWriteGuard, so a watch event that arrives meanwhile does not report the size
 * or time they change. Separately, an attribute on the log records which database file it belongs
 * to, which reveals a log left beside a replaced database.
 */
#include "quillmar/db/checkpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "quillmar/crypto/hex.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::db {
namespace {

constexpr const char kWalBasePrefix[] = "QWB1 wal=";
constexpr const char kBodySep[] = " body=";

std::string registry_key(const std::string& folder) {
  auto k = os::canonicalize_lenient(folder);
  return k.ok() ? *k : os::lexically_normal(folder);
}

Mutex& registry_mutex() {
  static Mutex mu;
  return mu;
}
std::map<std::string, StampRegistryEntry>& registry() REQUIRES(registry_mutex()) {
  // Allocated once and never freed, so no static destructor tears the map down at process exit.
  static auto* m = new std::map<std::string, StampRegistryEntry>();
  return *m;
}

bool size_or_time_differs(const NotesDbStamp& a, const NotesDbStamp& b) {
  return a.size != b.size || a.last_write != b.last_write;
}

}  // namespace

std::string file_id_text(const FileIdentity& id) {
  return fmt::format("{:016x}-", id.volume_serial) + crypto::encode_hex(id.file_id);
}

std::optional<FileIdentity> parse_file_id_text(std::string_view text) {
  // 16 hex digits of volume serial, a dash and 32 digits of file id: 49 characters, as
  // file_id_text writes them.
  if (text.size() != 16 + 1 + 32 || text[16] != '-') return std::nullopt;
  auto volume = crypto::decode_hex(text.substr(0, 16));
  auto file_id = crypto::decode_hex(text.substr(17));
  if (!volume.ok() || !file_id.ok()) return std::nullopt;
  FileIdentity id;
  // Folds the bytes most significant first, matching the zero-padded hex form: a serial text
  // ending in "01ff" gives 0x01ff.
  for (std::uint8_t b : *volume) id.volume_serial = (id.volume_serial << 8) | b;
  std::copy(file_id->begin(), file_id->end(), id.file_id.begin());
  return id;
}

bool same_identity(const NotesDbStamp& a, const NotesDbStamp& b) {
  return a.kind == NotesDbStamp::Kind::kWithFileId && b.kind == NotesDbStamp::Kind::kWithFileId &&
         a.identity == b.identity;
}
// Not the negation of same_identity: both are false when either stamp has no file id, so callers
// test separately for a missing file.
bool identity_differs(const NotesDbStamp& a, const NotesDbStamp& b) {
  return a.kind == NotesDbStamp::Kind::kWithFileId && b.kind == NotesDbStamp::Kind::kWithFileId &&
         !(a.identity == b.identity);
}

NotesDbStamp notes_db_file_stamp(const std::string& folder) {
  NotesDbStamp s;
  auto st = os::stat_path(os::join(folder, "notes.db"));
  if (!st.ok()) return s;
  s.kind = NotesDbStamp::Kind::kWithFileId;
  s.identity = os::file_identity_of(*st);
  s.size = st->size;
  s.last_write = unix_nanos_to_filetime(st->mtime_nanos);
  return s;
}

// `fn` runs with the registry mutex held, and an entry is created if the folder has none. Callers
// stat the file beforehand, which keeps that disk access outside the lock; calling back into a
// registry function from `fn` would take the same mutex again.
void with_stamp_entry(const std::string& folder, const std::function<void(StampRegistryEntry&)>& fn) {
  std::string key = registry_key(folder);
  MutexLock l(registry_mutex());
  fn(registry()[key]);
}

std::optional<StampRegistryEntry> peek_stamp_entry(const std::string& folder) {
  std::string key = registry_key(folder);
  MutexLock l(registry_mutex());
  auto it = registry().find(key);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

NotesDbStamp record_open_baseline(const std::string& folder, bool created) {
  NotesDbStamp s = notes_db_file_stamp(folder);
  with_stamp_entry(folder, [&](StampRegistryEntry& e) {
    e.baseline = s;
    // A file just created has no earlier stamp; without this one, the first watch event would
    // report the creation as a change.
    if (created && !e.last_seen.present()) e.last_seen = s;
  });
  return s;
}

void stamp_watch_start(const std::string& folder) {
  NotesDbStamp s = notes_db_file_stamp(folder);
  with_stamp_entry(folder, [&](StampRegistryEntry& e) {
    e.last_seen = s;
    e.changed = false;
  });
}

bool stamp_watch_event(const std::string& folder) {
  NotesDbStamp t = notes_db_file_stamp(folder);
  bool report = false;
  with_stamp_entry(folder, [&](StampRegistryEntry& e) {
    // While an own write is under way, a new size, time or identity is not reported, but a pending
    // flag or a missing file still is. If the size goes from 4096 to 8192, the result is true with
    // self_writes 0 and false with self_writes 1; either way 8192 becomes the last size seen.
    report = e.changed || !t.present() || !e.last_seen.present() ||
             (e.self_writes == 0 && (size_or_time_differs(t, e.last_seen) || identity_differs(t, e.last_seen)));
    e.last_seen = t;
    e.changed = false;
  });
  return report;
}

NotesDbSelfWriteGuard::NotesDbSelfWriteGuard(const std::string& folder) : folder_(folder) {
  start_ = notes_db_file_stamp(folder);
  with_stamp_entry(folder, [&](StampRegistryEntry& e) {
    // A difference that predates this write is kept in the flag, because release() overwrites
    // last_seen and would otherwise erase the evidence.
    if (!start_.present() || !e.last_seen.present() || size_or_time_differs(start_, e.last_seen) ||
        identity_differs(start_, e.last_seen))
      e.changed = true;
    // Remembers whether the file still matched the baseline, or had none, before the write; only
    // then may release() move the baseline forward.
    began_at_baseline_ = !e.baseline.present() || (start_.present() && !size_or_time_differs(start_, e.baseline) &&
                                                   !identity_differs(start_, e.baseline));
    e.self_writes += 1;
  });
}

NotesDbSelfWriteGuard::~NotesDbSelfWriteGuard() { release(); }

void NotesDbSelfWriteGuard::release() {
  if (released_) return;
  released_ = true;
  NotesDbStamp t = notes_db_file_stamp(folder_);
  with_stamp_entry(folder_, [&](StampRegistryEntry& e) {
    // An own write changes size and time but not identity, so a vanished or replaced file is
    // flagged as a change and the baseline stays where it was.
    if (!t.present() || identity_differs(t, start_)) {
      e.changed = true;
    } else if (began_at_baseline_) {
      e.baseline = t;
    }
    e.last_seen = t;
    if (e.self_writes > 0) e.self_writes -= 1;
  });
}

std::atomic<std::uint64_t>& wal_checkpoint_epoch() {
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}

// Closes the entry's connections around a truncating checkpoint. Returns true when the checkpoint
// did not complete, and false also when the writer slot holds no connection.
bool checkpoint_truncate(PoolEntry& entry, const std::string& folder, const std::string& label) {
  // Readers go first: an open read transaction could keep the log from being truncated and make
  // the checkpoint report busy.
  for (auto& reader : entry.readers) {
    auto g = reader->lock();
    if (g.poisoned()) continue;
    auto c = g.take();  // closed as it leaves scope
  }
  auto g = entry.writer->lock();
  if (g.poisoned()) {
    wal_checkpoint_epoch().fetch_add(1);
    return true;
  }
  NotesDbSelfWriteGuard own_write(folder);
  bool incomplete = false;
  if (g.connection().has_value()) {
    Connection& w = *g.connection();
    std::string error;
    auto st = w.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st.ok()) {
      error = st.status().message();
    } else {
      auto row = st->step();
      auto busy = row.ok() && *row ? st->int64(0) : Result<std::int64_t>(Status::Error("no checkpoint row"));
      if (!row.ok()) {
        error = row.status().message();
      } else if (!busy.ok()) {
        error = busy.status().message();
      } else {
        // An unreadable column becomes -1, which the test below treats as a failure.
        std::int64_t log = st->int64(1).ok() ? *st->int64(1) : -1;
        std::int64_t ckpt = st->int64(2).ok() ? *st->int64(2) : -1;
        if (*busy == 1) {
          error = fmt::format("wal_checkpoint busy busy={} log={} ckpt={}", *busy, log, ckpt);
        } else if (*busy != 0 || log != 0 || ckpt != 0) {
          error = fmt::format("wal_checkpoint unexpected busy={} log={} ckpt={}", *busy, log, ckpt);
        }
      }
    }
    if (st.ok()) *st = Statement();  // finalize before the close
    if (!error.empty()) {
      std::fprintf(stderr, "[%s] wal_checkpoint failed: %s\n", label.c_str(), error.c_str());
      incomplete = true;
    } else {
      // Only after a complete checkpoint may SQLite do its usual cleanup of the log on the last
      // close; after a failure the setting stays, so closing leaves the log alone. Trouble here is
      // logged but does not make the result incomplete.
      auto still = w.set_no_checkpoint_on_close(false);
      if (!still.ok()) {
        std::fprintf(stderr, "[%s] NO_CKPT_ON_CLOSE clear failed: %s\n", label.c_str(),
                     still.status().message().c_str());
      } else if (*still) {
        std::fprintf(stderr, "[%s] NO_CKPT_ON_CLOSE could not be cleared (still set)\n", label.c_str());
      }
    }
    auto c = g.take();
    c.reset();
  }
  // Released after the writer has closed, so the final stamp includes anything the close itself
  // wrote.
  own_write.release();
  wal_checkpoint_epoch().fetch_add(1);
  return incomplete;
}

Status checkpoint_passive(Connection& writer, const std::string& folder) {
  NotesDbSelfWriteGuard own_write(folder);
  Status s = writer.exec("PRAGMA wal_checkpoint(PASSIVE);");
  wal_checkpoint_epoch().fetch_add(1);
  own_write.release();
  return s;
}

WalNonEmpty wal_nonempty(const std::string& folder) {
  auto st = os::stat_path(os::join(folder, "notes.db-wal"));
  if (!st.ok()) return {};
  return {st->is_regular, st->size};
}

// Ties the current log to `expected_body`, and refuses when notes.db is no longer that file. The
// record takes 9 + 49 + 6 + 49 + 1 = 114 bytes.
bool write_wal_base(const std::string& folder, const FileIdentity& expected_body) {
  std::string wal = os::join(folder, "notes.db-wal");
  auto log_id = file_identity(wal);
  if (!log_id) return false;
  auto body_id = file_identity(os::join(folder, "notes.db"));
  if (!body_id || !(*body_id == expected_body)) return false;
  std::string line = std::string(kWalBasePrefix) + file_id_text(*log_id) + kBodySep + file_id_text(*body_id) + "\n";
  Status s = os::set_xattr(wal, os::quillmar_attr("walbase"), line);
  if (!s.ok()) {
    std::fprintf(stderr, "[write_wal_base] failed for %s: %s\n", folder.c_str(), s.message().c_str());
    return false;
  }
  return true;
}

// True only on positive evidence: a non-empty log that is still the recorded file, beside a
// notes.db that is not. A missing or malformed record, or an unreadable identity, gives false.
bool wal_base_detached(const std::string& folder) {
  WalNonEmpty w = wal_nonempty(folder);
  if (!w.regular || w.length == 0) return false;
  std::string wal = os::join(folder, "notes.db-wal");
  auto content = os::get_xattr(wal, os::quillmar_attr("walbase"));
  if (!content.ok() || !content->has_value()) return false;
  const std::string& c = **content;
  // The minimum of 10 is the 9-byte prefix plus the newline, so the length computed below cannot
  // wrap under zero.
  if (c.size() > 256 || c.size() < 10 || c.back() != '\n' || c.rfind(kWalBasePrefix, 0) != 0) return false;
  std::string_view rest(c);
  rest = rest.substr(sizeof(kWalBasePrefix) - 1, rest.size() - (sizeof(kWalBasePrefix) - 1) - 1);
  auto sep = rest.find(kBodySep);
  if (sep == std::string_view::npos) return false;
  auto rec_log = parse_file_id_text(rest.substr(0, sep));
  auto rec_body = parse_file_id_text(rest.substr(sep + sizeof(kBodySep) - 1));
  if (!rec_log || !rec_body) return false;
  auto log_id = file_identity(wal);
  if (!log_id || !(*log_id == *rec_log)) return false;
  auto body_id = file_identity(os::join(folder, "notes.db"));
  if (!body_id) return false;
  return !(*body_id == *rec_body);
}

}  // namespace quillmar::db
