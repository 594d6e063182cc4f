#pragma once
// Snapshot generations: point-in-time copies of a notebook's notes.db (with its log as a
// "-wal" companion) in the notebook's .snapshots folder. A generation is written under
// temporary names, flushed, and published by renames that never replace, log first, so a
// visible generation is always whole. Marked generations ("localsnap-") stay on this
// computer; unmarked ones ("notes-") sync; "walkeep-" ones keep a detached log for good.
// Thread safety: callers hold the notebook's snapshot lock for the whole of a generation.
#include <mutex>
#include <string>

#include "quillmar/records/result.h"

namespace quillmar::lifecycle {

enum class SnapshotMode : unsigned char { kNormal = 0, kCompat = 1, kPublishOnly = 2 };
const char* snapshot_mode_text(SnapshotMode mode);

struct SnapshotGeneration {
  std::string file_name;
  std::string mode;  // "normal", "compat" or "publish-only"
};

// The notebook's snapshot lock (registry keyed by the exact path text).
std::unique_lock<std::mutex> snapshot_lock(const std::string& notebook_path);

// The current UTC time as "YYYYMMDDTHHMMSS" (from the injectable clock).
std::string utc_compact_timestamp();

Result<SnapshotGeneration> create_snapshot_generation(const std::string& notebook_path, const std::string& stamp,
                                                      bool keep);
void prune_snapshot_generations(const std::string& snapshot_dir, SnapshotMode mode);

}  // namespace quillmar::lifecycle
