/*
 * Hands out temporary files and stage folders under a private root, remembers them in a
 * process-wide registry and deletes them on request. init_spool_root_at sets the root, takes
 * owner.lock and only then sweeps leftovers of earlier runs. Each creation checks that the folders
 * are private and records the path. The discard functions remove matching entries under the mutex,
 * then delete the paths without it, and paths that could not be deleted are queued for a later
 * discard.
 */
#include "quillmar/keys/plain_spool.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/private_dir.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/text.h"

namespace quillmar::keys {
namespace {

struct SpoolEntry {
  std::string path;
  // Empty for a stage folder without an owner, which discard_notebook_spools then passes over.
  std::optional<std::string> notebook_id;
  bool is_stage_dir = false;
};

struct Registry {
  Mutex mu;
  std::map<std::string, SpoolEntry> entries GUARDED_BY(mu);
  // Paths already dropped from entries whose deletion failed; a later discard tries them again.
  std::vector<std::string> failed_deletions GUARDED_BY(mu);
  std::string root GUARDED_BY(mu);
  // Kept open after the sweep, since closing it gives up the lock.
  os::File owner_lock GUARDED_BY(mu);
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

bool valid_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 5) return false;
  for (char c : ext) {
    // Upper case fails here, so create_plain_spool_file lowers the extension first.
    if (!is_lower_alnum(c)) return false;
  }
  return true;
}

// Sweep rule of each spool folder.
bool spool_name_matches(char folder, std::string_view name) {
  switch (folder) {
    case 'v': {
      // Splits at the first dot, so a name with two dots fails on its extension.
      auto dot = name.find('.');
      return dot != std::string_view::npos && is_spool_id(name.substr(0, dot)) && valid_extension(name.substr(dot + 1));
    }
    case 'w':
      // 32 id characters plus 4 for the suffix.
      return name.size() == 36 && is_spool_id(name.substr(0, 32)) && name.substr(32) == ".qsp";
    case 'd':
      return is_spool_id(name);
    case 'k':
      return name.size() == 38 && is_spool_id(name.substr(0, 32)) && name.substr(32) == ".plain";
    default:
      return false;
  }
}

// The program's own leftovers in the temp folder.
bool temp_leftover_matches(std::string_view name) {
  constexpr std::string_view kWrite = "quillmar_write_";
  // 15 characters of prefix, 16 hex digits and 4 of suffix make 35.
  if (name.size() == 35 && name.substr(0, kWrite.size()) == kWrite && name.substr(31) == ".tmp") {
    for (char c : name.substr(15, 16)) {
      if (!is_hex_lower(c)) return false;
    }
    return true;
  }
  constexpr std::string_view kDiary = "diary_";
  if (name.substr(0, kDiary.size()) != kDiary) return false;
  std::string_view rest = name.substr(kDiary.size());
  for (std::string_view kind : {"detail_pick_", "detail_paste_", "pick_", "paste_"}) {
    if (rest.substr(0, kind.size()) != kind) continue;
    std::string_view tail = rest.substr(kind.size());
    // A stem of 12 characters, the dot at index 12 and at least one more make 14, as in
    // diary_pick_abcdefghijkl.png.
    if (tail.size() < 14 || tail[12] != '.') continue;
    bool stem_ok = true;
    for (char c : tail.substr(0, 12)) stem_ok = stem_ok && (is_alnum(c) || c == '_' || c == '-');
    std::string_view ext = tail.substr(13);
    bool ext_ok = !ext.empty() && ext.size() <= 5;
    for (char c : ext) ext_ok = ext_ok && is_alnum(c);
    if (stem_ok && ext_ok) return true;
  }
  return false;
}

// Removes a path without following links; true when it is gone.
bool delete_spool_path(const std::string& path) {
  auto st = os::lstat_path(path);
  // Any failure other than not found leaves the state unknown, so the path is kept for a retry.
  if (!st.ok()) return st.status().IsNotFound();
  Status s = st->is_dir ? os::remove_tree(path) : os::remove_file(path);
  // Gone in the meantime also counts as success.
  return s.ok() || s.IsNotFound();
}

void remove_entry(const std::string& path) {
  auto st = os::lstat_path(path);
  if (!st.ok()) return;
  if (st->is_dir)
    (void)os::remove_tree(path);
  else
    (void)os::remove_file(path);
}

void sweep_folder(const std::string& root, char folder) {
  std::string dir = os::join(root, std::string(1, folder));
  auto st = os::lstat_path(dir);
  if (!st.ok()) return;
  // Listing through a link would delete files in its target, so the link itself is removed and
  // nothing is swept.
  if (st->is_link) {
    (void)os::remove_file(dir);
    return;
  }
  auto names = os::list_dir(dir);
  if (!names.ok()) return;
  bool want_dir = folder == 'd';
  for (const auto& name : *names) {
    if (!spool_name_matches(folder, name)) continue;
    std::string path = os::join(dir, name);
    auto est = os::lstat_path(path);
    if (!est.ok() || est->is_link) continue;
    // Folder d holds stage folders, the others files; an entry of the wrong type is left alone.
    if (want_dir ? est->is_dir : est->is_regular) remove_entry(path);
  }
}

void sweep_root_files(const std::string& root) {
  auto names = os::list_dir(root);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    // The held lock lives on this file. If it were removed, another instance could create and lock
    // a new one.
    if (name == "owner.lock") continue;
    std::string path = os::join(root, name);
    auto st = os::lstat_path(path);
    if (st.ok() && !st->is_link && !st->is_dir) (void)os::remove_file(path);
  }
}

void sweep_temp_folder(const std::string& temp) {
  auto names = os::list_dir(temp);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    // The temp folder is shared with other programs, so the name pattern decides what may go.
    if (!temp_leftover_matches(name)) continue;
    std::string path = os::join(temp, name);
    auto st = os::lstat_path(path);
    if (st.ok() && st->is_regular) (void)os::remove_file(path);
  }
}

void delete_discarded_spools(std::vector<std::string> removed) {
  auto& r = registry();
  std::vector<std::string> paths;
  {
    MutexLock l(r.mu);
    // Taking the whole queue keeps two threads from retrying the same paths.
    paths.swap(r.failed_deletions);
  }
  paths.insert(paths.end(), removed.begin(), removed.end());
  std::vector<std::string> failed;
  for (const auto& p : paths) {
    if (!delete_spool_path(p)) failed.push_back(p);
  }
  if (failed.empty()) return;
  MutexLock l(r.mu);
  // Appends, because other threads may have queued failures meanwhile.
  r.failed_deletions.insert(r.failed_deletions.end(), failed.begin(), failed.end());
}

template <class Pred>
void discard_where(Pred pred) {
  auto& r = registry();
  std::vector<std::string> removed;
  {
    MutexLock l(r.mu);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      // pred runs under the registry mutex and must not take it again.
      if (pred(it->second)) {
        removed.push_back(it->second.path);
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called even with nothing removed, so that earlier failures get another try.
  delete_discarded_spools(std::move(removed));
}

}  // namespace

std::string default_spool_root() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored. The fallback lies in a shared folder, so the user id keeps users
  // apart: quillmar-temp-1000 for user 1000.
  if (runtime != nullptr && runtime[0] == '/') return os::join(runtime, "quillmar-temp");
  return os::join(os::temp_dir(), "quillmar-temp-" + std::to_string(os::effective_user_id()));
}

std::string spool_root() {
  auto& r = registry();
  MutexLock l(r.mu);
  if (r.root.empty()) r.root = default_spool_root();
  return r.root;
}

void init_spool_root() { init_spool_root_at(default_spool_root(), os::temp_dir()); }

void init_spool_root_at(const std::string& root, const std::string& temp_folder) {
  auto& r = registry();
  {
    MutexLock l(r.mu);
    r.root = root;
  }
  // A link is removed itself, never its target; so is any other non-folder.
  if (auto st = os::lstat_path(root); st.ok() && !st->is_dir) (void)os::remove_file(root);
  // Our own folder is closed to others; a folder of another user stays untrusted.
  (void)os::create_private_dir(root);
  // Nothing is swept in this case, but the root stays set; ensure_spool_subdir refuses it as long
  // as it is not private.
  if (!os::is_private_dir(root)) return;

  {
    // A lock this process already holds is given up first, so that preparing the spool
    // again in the same run is not mistaken for another running instance.
    MutexLock l(r.mu);
    r.owner_lock.close();
  }
  auto lock = os::File::open_or_create(os::join(root, "owner.lock"), os::File::Access::kReadWrite, 0600);
  if (!lock.ok()) return;
  // Another running instance owns the spool: its live files stay.
  if (lock->try_lock_exclusive() != 0) return;
  {
    MutexLock l(r.mu);
    // Without this move the lock would end with the local handle at return.
    r.owner_lock = std::move(*lock);
  }
  for (char folder : {'v', 'w', 'd', 'k'}) sweep_folder(root, folder);
  sweep_root_files(root);
  sweep_temp_folder(temp_folder);
}

bool is_spool_id(std::string_view s) {
  // Matches new_spool_id, whose 16 random bytes are written as 32 hex digits.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!is_hex_lower(c)) return false;
  }
  return true;
}

std::string new_spool_id() { return os::random_hex(16); }

Result<std::string> ensure_spool_subdir(const std::string& root, std::string_view name) {
  std::string dir = os::join(root, name);
  Status made = os::create_dirs(dir, 0700);
  if (!made.ok()) return Status::Error("spool_dir_create_failed: " + made.message());
  // Checked after creation, because a folder that already existed may have another owner or mode.
  if (!os::is_private_dir(root) || !os::is_private_dir(dir)) return Status::Error("spool_dir_untrusted");
  return dir;
}

Result<std::string> create_plain_spool_file(const std::string& notebook_id, const std::string& extension) {
  if (notebook_id.empty()) return Status::Error("spool_notebook_id_required");
  const std::string ext = records::ascii_lower(extension);
  if (!valid_extension(ext)) return Status::Error("spool_ext_invalid");
  QM_ASSIGN_OR_RETURN(std::string dir, ensure_spool_subdir(spool_root(), "v"));
  for (int attempt = 0; attempt < kSpoolCreateAttempts; ++attempt) {
    std::string id = new_spool_id();
    std::string path = os::join(dir, id + "." + ext);
    auto file = os::File::create_new(path, os::File::Access::kWrite, 0600);
    if (!file.ok()) {
      // The id is taken, so another one is drawn; any other error ends the attempts.
      if (file.error() == EEXIST) continue;
      return Status::Error("spool_create_failed: " + os::strerror_text(file.error()));
    }
    auto& r = registry();
    MutexLock l(r.mu);
    // Recorded only once the file exists, so a failed attempt leaves no entry.
    r.entries[id] = SpoolEntry{path, notebook_id, false};
    return path;
  }
  return Status::Error("spool_create_failed: name collision");
}

Result<std::string> create_diary_stage_spool(const std::optional<std::string>& notebook_id,
                                             const std::string& file_name) {
  // The name is joined to the stage path, so it must not lead out of it: slashes fail the
  // character test below and double dots fail here.
  bool name_ok = file_name.size() >= 6 && file_name.size() <= 64 && file_name.rfind("diary_", 0) == 0 &&
                 file_name.find("..") == std::string::npos;
  for (char c : file_name) name_ok = name_ok && (is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_');
  if (!name_ok) return Status::Error("spool_file_name_invalid");
  QM_ASSIGN_OR_RETURN(std::string dir, ensure_spool_subdir(spool_root(), "d"));
  for (int attempt = 0; attempt < kSpoolCreateAttempts; ++attempt) {
    std::string id = new_spool_id();
    std::string stage = os::join(dir, id);
    if (int err = os::mkdir_errno(stage, 0700); err != 0) {
      if (err == EEXIST) continue;
      return Status::Error("spool_create_failed: " + os::strerror_text(err));
    }
    {
      auto& r = registry();
      MutexLock l(r.mu);
      std::optional<std::string> owner;
      // An empty id is stored as no owner.
      if (notebook_id && !notebook_id->empty()) owner = *notebook_id;
      r.entries[id] = SpoolEntry{stage, owner, true};
    }
    // Only the folder exists now; the file itself is for the caller to create.
    return os::join(stage, file_name);
  }
  return Status::Error("spool_create_failed: name collision");
}

bool is_spool_path(const std::string& path) {
  std::string want = os::lexically_normal(path);
  auto& r = registry();
  MutexLock l(r.mu);
  for (const auto& [id, e] : r.entries) {
    // Compares text without resolving links. For a stage entry only the folder matches, not a file
    // in it.
    if (os::lexically_normal(e.path) == want) return true;
  }
  return false;
}

void discard_notebook_spools(const std::string& notebook_id) {
  discard_where([&](const SpoolEntry& e) { return e.notebook_id && *e.notebook_id == notebook_id; });
}

void discard_all_spools() {
  discard_where([](const SpoolEntry&) { return true; });
}

void discard_spools_for_cleanup() {
  // Stage folders survive this and remain registered.
  discard_where([](const SpoolEntry& e) { return !e.is_stage_dir; });
}

void discard_spool_path(const std::string& path) {
  std::string want = os::lexically_normal(path);
  // A path straight inside a stage folder discards the whole folder: for d/ID/diary_x.png the
  // parent d/ID matches the entry.
  std::string parent = os::lexically_normal(os::parent_of(want));
  auto& r = registry();
  std::vector<std::string> removed;
  {
    MutexLock l(r.mu);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      std::string p = os::lexically_normal(it->second.path);
      if (p == want || (it->second.is_stage_dir && p == parent)) {
        removed.push_back(it->second.path);
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // An unregistered path is not deleted, and earlier failures are not retried in this case.
  if (removed.empty()) return;
  delete_discarded_spools(std::move(removed));
}

}  // namespace quillmar::keys
