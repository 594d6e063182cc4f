#pragma once
// Snapshot generations: point-in-time copies of a notebook's notes.db (with its log as a
// "-wal" companion) in the notebook's .snapshots folder. A generation is written under
// temporary names, flushed, and published by renames that never replace, log first, so a
// visible generation is always whole. Marked generations ("localsnap-") stay on this
// computer; unmarked ones ("notes-") sync; "walkeep-" ones keep a detached log for good.
// Thread safety: callers hold the notebook's snapshot lock for the whole of a generation.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar/platform/fair_mutex.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/records/result.h"

namespace quillmar::lifecycle {

enum class SnapshotMode : unsigned char { kNormal = 0, kCompat = 1, kPublishOnly = 2 };
const char* snapshot_mode_text(SnapshotMode mode);

struct SnapshotGeneration {
  std::string file_name;
  std::string mode;  // "normal", "compat" or "publish-only"
};

// The notebook's snapshot lock: the fair lock of its canonical folder, so every spelling of
// one notebook waits on the same lock.
std::shared_ptr<os::FairMutex> snapshot_mutex(const std::string& notebook_path);
os::FairMutex::Guard snapshot_lock(const std::string& notebook_path);

// The current UTC time as "YYYYMMDDTHHMMSS" (from the injectable clock).
std::string utc_compact_timestamp();

// Takes a generation of the notebook under `stamp` ("walkeep-" with `keep`). Errors:
// "snapshot_source_missing", "snapshot_dir_failed: ..", "snapshot_exists",
// "snapshot_tmp_create_failed: ..", "snapshot_copy_failed: ..", "snapshot_marker_inconsistent",
// "snapshot_publish_failed: ..". Only a temporary body whose own creation failed can remain.
Result<SnapshotGeneration> create_snapshot_generation(const std::string& notebook_path, const std::string& stamp,
                                                      bool keep);

// Copies the whole log at `wal_path` into the open temporary `tw`; nothing when `tw` is
// null (no log is copied). Error: "snapshot_copy_failed: ..".
Status copy_wal_into_temp(os::File* tw, const std::string& wal_path);

// The log step of a generation, run once notes.db has been copied into its temporary:
// `tw` is the temporary log (null when the log is not copied), `log_was_file` whether a
// regular notes.db-wal was there when the generation began. kSkip drops the generation.
enum class LogCopyVerdict { kProceed, kSkip };
using LogCopyStep = std::function<Result<LogCopyVerdict>(os::File* tw, bool log_was_file)>;

// The generation with its log step given by the caller: none when the step skipped (its
// temporaries are removed and nothing is published), else as create_snapshot_generation;
// an error of the step is returned after the same clean-up.
Result<std::optional<SnapshotGeneration>> create_snapshot_generation_with(const std::string& notebook_path,
                                                                          const std::string& stamp, bool keep,
                                                                          const LogCopyStep& copy_log_step);
void prune_snapshot_generations(const std::string& snapshot_dir, SnapshotMode mode);

}  // namespace quillmar::lifecycle
