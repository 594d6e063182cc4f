/*
 * Builds a snapshot generation, a copy of notes.db and usually its log, in the notebook's
 * .snapshots directory, and prunes old ones. The copies are written under temporary names, a step
 * supplied by the caller copies the log or calls the snapshot off, and after a sync both are
 * renamed into place. Whether the files could be marked as ignored by Dropbox decides the mode,
 * which in turn decides what pruning may delete. The building functions take no lock themselves;
 * the callers hold snapshot_lock around them.
 */
#include "quillmar/lifecycle/snapshots.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/path_locks.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/records/orderings.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar::lifecycle {
namespace {

// Uses lstat, so a symbolic link does not count as a regular file and is not followed.
bool lstat_regular(const std::string& path) {
  auto st = os::lstat_path(path);
  return st.ok() && st->is_regular;
}
// A dangling link counts as existing, so its name is treated as taken. A failed lstat of any kind
// reads as absent.
bool lstat_exists(const std::string& path) { return os::lstat_path(path).ok(); }

// Copies the whole of `source` into the open file; the error text names the failure.
Status copy_into(const std::string& source, os::File& out) {
  if (int err = os::append_file_to(source, out); err != 0)
    return Status::Error("snapshot_copy_failed: " + os::error_text(err));
  return Status::Ok();
}

void remove_snapshot_temps(const std::string& t, const std::string& tw) {
  (void)os::unlink_errno(t);
  (void)os::unlink_errno(tw);
}

// A rename that never replaces; the published name appears only once the data is on disk.
Status publish(const std::string& from, const std::string& to) {
  QM_TRY(os::fault_point("snapshot.before_publish"));
  auto s = os::rename_noreplace(from, to);
  if (!s.ok()) return Status::Error("snapshot_publish_failed: " + s.message());
  return Status::Ok();
}

}  // namespace

const char* snapshot_mode_text(SnapshotMode mode) {
  switch (mode) {
    case SnapshotMode::kNormal:
      return "normal";
    case SnapshotMode::kCompat:
      return "compat";
    case SnapshotMode::kPublishOnly:
      return "publish-only";
  }
  return "publish-only";
}

std::shared_ptr<os::FairMutex> snapshot_mutex(const std::string& notebook_path) {
  // A guard holds its lock itself, so one may outlive the registry at exit.
  static os::PathLocks locks;
  return locks.lock_for(notebook_path);
}

os::FairMutex::Guard snapshot_lock(const std::string& notebook_path) {
  return os::FairMutex::acquire(snapshot_mutex(notebook_path));
}

std::string utc_compact_timestamp() {
  std::int64_t secs = os::clock().wall_nanos() / 1000000000LL;
  // A clock set before 1970 is clamped: -5 seconds becomes 0 and gives 19700101T000000. The shape,
  // eight digits, a T and six digits, is what is_snapshot_filename accepts.
  const UtcDateTime t = utc_from_unix_ms(secs < 0 ? 0 : secs * 1000);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

Status copy_wal_into_temp(os::File* tw, const std::string& wal_path) {
  // A null file means no log is being copied for this generation, which is a success.
  if (tw == nullptr) return Status::Ok();
  return copy_into(wal_path, *tw);
}

// Returns an error, an empty optional when the step says kSkip, or the published generation.
// Failures and skips after both temporary files are open go through drop_temps.
Result<std::optional<SnapshotGeneration>> create_snapshot_generation_with(const std::string& notebook_path,
                                                                          const std::string& stamp, bool keep,
                                                                          const LogCopyStep& copy_log_step) {
  const std::string db_path = notebook_path + "/notes.db";
  const std::string wal_path = notebook_path + "/notes.db-wal";
  if (!lstat_regular(db_path)) return Status::Error("snapshot_source_missing");
  const bool log_was_file = lstat_regular(wal_path);
  bool copy_log = false;
  if (log_was_file) {
    // A log detached from its base is left out with a warning and the snapshot goes on with the
    // body alone; keep copies the log regardless.
    if (keep || !db::wal_base_detached(notebook_path)) {
      copy_log = true;
    } else {
      std::fprintf(stderr, "[create_snapshot_generation] RR125_WAL_NOT_COPIED: %s\n", notebook_path.c_str());
    }
  }
  const std::string dir = notebook_path + "/.snapshots";
  if (auto s = os::create_dirs(dir); !s.ok()) return Status::Error("snapshot_dir_failed: " + s.message());
  const std::string n = "notes-" + stamp + ".db";
  const std::string l = "localsnap-" + stamp + ".db";
  const std::string k = "walkeep-" + stamp + ".db";
  const std::string t = dir + "/" + n + ".tmp";
  const std::string tw = dir + "/" + n + "-wal.tmp";
  // Without keep, both prefixes must be free, because the choice between notes- and localsnap- is
  // made only after the copy, when the markers are known.
  std::vector<std::string> taken =
      keep ? std::vector<std::string>{k, k + "-wal"} : std::vector<std::string>{n, n + "-wal", l, l + "-wal"};
  for (const auto& name : taken)
    if (lstat_exists(dir + "/" + name)) return Status::Error("snapshot_exists");
  // Leftovers with the same stamp also refuse the call, so the cleanup below does not remove files
  // that an earlier run left.
  if (lstat_exists(t) || lstat_exists(tw)) return Status::Error("snapshot_exists");

  auto tf = db::write_dropbox_ignored_stream(t);
  if (!tf.ok()) return Status::Error("snapshot_tmp_create_failed: " + tf.status().message());
  std::optional<db::MarkedFile> twf;
  if (copy_log) {
    auto r = db::write_dropbox_ignored_stream(tw);
    if (!r.ok()) {
      { auto drop = std::move(tf).value(); }
      remove_snapshot_temps(t, tw);
      return Status::Error("snapshot_tmp_create_failed: " + r.status().message());
    }
    twf.emplace(std::move(r).value());
  }
  // Closes both files before unlinking them, since some platforms refuse to delete an open file.
  // It moves tf away, so nothing may use tf afterwards.
  auto drop_temps = [&] {
    { auto drop = std::move(tf).value(); }
    twf.reset();
    remove_snapshot_temps(t, tw);
  };
  auto fail = [&](Status s) -> Status {
    drop_temps();
    return s;
  };
  // The body goes first so that the step can judge, once this copy is complete, whether anything
  // changed while it ran.
  if (auto s = copy_into(db_path, tf->file()); !s.ok()) return fail(s);
  if (auto s = os::fault_point("snapshot.after_copy"); !s.ok()) return fail(s);
  // The two arguments differ on purpose: a detached log gives a null file while log_was_file is
  // still true, and the recheck compares the latter with the disk.
  auto verdict = copy_log_step(twf ? &twf->file() : nullptr, log_was_file);
  if (!verdict.ok()) return fail(verdict.take_status());
  if (*verdict == LogCopyVerdict::kSkip) {
    drop_temps();
    return std::optional<SnapshotGeneration>();
  }
  if (int err = tf->file().sync(); err != 0) return fail(Status::Error("snapshot_copy_failed: " + os::error_text(err)));
  if (twf) {
    if (int err = twf->file().sync(); err != 0)
      return fail(Status::Error("snapshot_copy_failed: " + os::error_text(err)));
  }
  // Read before the handles are given up below, as tf is moved from and twf is reset.
  const bool db_marked = tf->marked();
  const bool log_marked = twf && twf->marked();
  { auto drop = std::move(tf).value(); }
  twf.reset();

  // Every copied file must carry the marker. If the body has it and the log does not, the body's
  // is cleared too, so a generation is not published half marked; if clearing fails, it is
  // rejected.
  bool marked = db_marked && (!copy_log || log_marked);
  if (!marked) {
    bool ok = true;
    if (db_marked && !db::clear_dropbox_ignored(t).ok()) ok = false;
    if (log_marked && !db::clear_dropbox_ignored(tw).ok()) ok = false;
    if (!ok) {
      remove_snapshot_temps(t, tw);
      return Status::Error("snapshot_marker_inconsistent");
    }
  }
  const os::NamedStreams streams = os::volume_supports_named_streams(dir);
  // Unmarked files mean kCompat only where the volume is known to lack named streams. Any other
  // answer gives kPublishOnly, which skips pruning.
  SnapshotMode mode = marked                             ? SnapshotMode::kNormal
                      : streams == os::NamedStreams::kNo ? SnapshotMode::kCompat
                                                         : SnapshotMode::kPublishOnly;
  // A walkeep- name is outside the prefixes that pruning lists, so kept generations are not
  // deleted by it.
  const std::string final_name = keep ? k : marked ? l : n;
  const std::string p = dir + "/" + final_name;
  const std::string pw = p + "-wal";
  // The log is published before the body. A crash in between leaves a log without a body, which
  // pruning can recognise, rather than a body that looks complete but lacks its log.
  if (copy_log) {
    if (auto s = publish(tw, pw); !s.ok()) {
      remove_snapshot_temps(t, tw);
      return s;
    }
  }
  if (auto s = publish(t, p); !s.ok()) {
    // The log already has its final name here, so it is taken back by that name;
    // remove_snapshot_temps would not find it.
    if (copy_log) (void)os::unlink_errno(pw);
    remove_snapshot_temps(t, tw);
    return s;
  }
  (void)os::fsync_dir(dir);
  if (mode != SnapshotMode::kPublishOnly) prune_snapshot_generations(dir, mode);
  return std::optional<SnapshotGeneration>(SnapshotGeneration{final_name, snapshot_mode_text(mode)});
}

Result<SnapshotGeneration> create_snapshot_generation(const std::string& notebook_path, const std::string& stamp,
                                                      bool keep) {
  const std::string wal_path = notebook_path + "/notes.db-wal";
  // The step copies the log without any recheck and does not skip, so the caller must keep writers
  // out for the whole call, as snapshot_generation_locked does.
  auto gen =
      create_snapshot_generation_with(notebook_path, stamp, keep, [&](os::File* tw, bool) -> Result<LogCopyVerdict> {
        QM_TRY(copy_wal_into_temp(tw, wal_path));
        return LogCopyVerdict::kProceed;
      });
  if (!gen.ok()) return gen.take_status();
  SnapshotGeneration out;
  if (gen->has_value()) out = std::move(**gen);
  return out;
}

// Runs in three passes: stale temporary files, generations beyond five, then leftover side files.
// Deletions are best effort, and a failed one is left for a later run.
void prune_snapshot_generations(const std::string& dir, SnapshotMode mode) {
  auto deletable = [&](const std::string& path) {
    // In normal mode only marked files may go. Unmarked ones are neither deleted nor counted
    // towards the five; in compat mode the marker is not asked for.
    return mode == SnapshotMode::kCompat || db::is_dropbox_ignored(path);
  };
  auto listing = [&]() {
    std::vector<std::string> names;
    auto all = os::list_dir(dir);
    // An unreadable directory yields an empty list, so nothing is pruned. Each pass lists afresh
    // because the one before may have deleted files.
    if (!all.ok()) return names;
    for (auto& name : *all)
      if ((name.starts_with("localsnap-") || name.starts_with("notes-")) && lstat_regular(dir + "/" + name))
        names.push_back(name);
    return names;
  };
  for (const auto& name : listing()) {
    // Temporary names start with notes- whatever the final prefix will be. The snapshot lock keeps
    // another snapshot's live temporaries out of this pass.
    bool stale = (name.starts_with("notes-") && name.size() > 6 && name.ends_with(".db.tmp")) ||
                 (name.size() >= 11 && name.ends_with(".db-wal.tmp"));
    if (stale && deletable(dir + "/" + name)) (void)os::unlink_errno(dir + "/" + name);
  }
  std::vector<std::string> gens;
  for (const auto& name : listing())
    if (name.ends_with(".db") && deletable(dir + "/" + name)) gens.push_back(name);
  if (gens.size() > 5) {
    sort_snapshot_names(gens);
    // With seven names, i takes 0 and 1 and the last five stay, so the sort must put the ones to
    // drop first. Both prefixes share the one limit.
    for (std::size_t i = 0; i + 5 < gens.size(); ++i) {
      const std::string p = dir + "/" + gens[i];
      (void)os::unlink_errno(p);
      if (lstat_exists(p + "-wal") && deletable(p + "-wal")) (void)os::unlink_errno(p + "-wal");
    }
  }
  for (const auto& name : listing()) {
    const std::string p = dir + "/" + name;
    if (name.ends_with("-wal")) {
      // Cuts the four characters of -wal, so notes-S.db-wal is checked against notes-S.db and goes
      // only if that body is absent.
      std::string base = name.substr(0, name.size() - 4);
      if (base.size() >= 3 && base.ends_with(".db")) {
        if (!lstat_exists(dir + "/" + base) && deletable(p)) (void)os::unlink_errno(p);
        continue;
      }
    }
    // Removed even when its body stays; creating a snapshot does not produce such a file.
    if (name.size() >= 7 && name.ends_with(".db-shm") && deletable(p)) (void)os::unlink_errno(p);
  }
}

}  // namespace quillmar::lifecycle
