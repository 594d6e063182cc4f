#pragma once
// The set of folders with a migration running, and the three operations on it, shared by
// the set's own commands (in batch/), roll-forward, reclaim and the database clone. It
// lives here, below batch/, because the preservation code tests it too.
// Thread safety: each operation holds the set's lock for one insert, test or remove only.
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/platform/mutex.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/result.h"

namespace quillmar::preserve {

// Normalized folder paths with a migration running.
struct MigrationInFlight final {
  static constexpr std::string_view kStateName = "MigrationInFlight";
  Poisonable<std::set<std::string>> paths{"MigrationInFlight"};
};

// The set's key of a folder path. As in every other map of real folders, two spellings of
// one folder are one key (links resolved, a trailing "/" dropped) and names are never
// case-folded, so a different case is a different folder. A relative or empty path stays
// its text; an absolute one that cannot be resolved keeps its lexical form.
inline std::string migration_key(const std::string& path) {
  if (!os::is_absolute(path)) return path;
  auto canonical = os::canonicalize_lenient(path);
  return canonical.ok() ? *canonical : os::lexically_normal(path);
}

// Each answers "mutex poisoned: MigrationInFlight" when a holder failed inside the lock.
// The key is formed before the lock is taken: it may touch the disk.
inline Status in_flight_add(MigrationInFlight& set, const std::string& path) {
  std::string key = migration_key(path);
  QM_ASSIGN_OR_RETURN(auto paths, set.paths.lock());
  paths->insert(std::move(key));
  return Status::Ok();
}

// Inserts the key unless it is present, in one hold of the lock: true when this call
// inserted it (the guard of a step that must run once per folder).
inline Result<bool> in_flight_try_add(MigrationInFlight& set, const std::string& path) {
  std::string key = migration_key(path);
  QM_ASSIGN_OR_RETURN(auto paths, set.paths.lock());
  return paths->insert(std::move(key)).second;
}

inline Result<bool> in_flight_has(MigrationInFlight& set, const std::string& path) {
  std::string key = migration_key(path);
  QM_ASSIGN_OR_RETURN(auto paths, set.paths.lock());
  return paths->count(key) != 0;
}

inline Status in_flight_remove(MigrationInFlight& set, const std::string& path) {
  std::string key = migration_key(path);
  QM_ASSIGN_OR_RETURN(auto paths, set.paths.lock());
  paths->erase(key);
  return Status::Ok();
}

}  // namespace quillmar::preserve
