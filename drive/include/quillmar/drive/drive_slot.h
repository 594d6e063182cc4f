#pragma once
// The process has at most one drive. Its slot records which stage it is in (a mount under
// way, mounted, a stop under way) and, once mounted, holds its handle.
// Thread safety: the slot behind its own mutex, held only for short decisions (never while
// mounting or stopping); a MountedDrive belongs to one owner at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/drive/drive_context.h"
#include "quillmar/fuse/volume.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/records/status.h"

namespace quillmar::os {
class Executor;
}

namespace quillmar::drive {

// Copies of the mount arguments, kept with held events.
struct HeldMountCtx {
  std::string note_id;
  std::string notebook_id;
  std::string note_folder;
  std::string notebook_root;
  std::string file_extension;
  std::optional<std::string> note_path;
  std::optional<std::string> mounted_source;
};

class MountedDrive final {
 public:
  MountedDrive() = default;
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  // A drive record never outlives its mount.
  ~MountedDrive() { stop(); }

  // Unmounts (waiting for every FUSE thread) and withdraws the drive folder from the
  // asset scope; a second call does nothing.
  void stop();

  std::unique_ptr<fuse::MountedVolume> host;
  std::function<void()> on_stopped;
  std::string mount_dir;  // the folder the drive is mounted on
  std::string note_folder;
  std::string note_id;
  std::string notebook_id;
  HeldMountCtx mount_ctx;
  std::optional<std::string> held_events_dir;
  DriveShared shared;  // queues, counters and the key, shared with the mounted context
};

struct DriveSlot {
  enum class State { kEmpty, kMounting, kMounted, kStopping };
  State state = State::kEmpty;
  bool abandon = false;                 // kMounting only
  std::unique_ptr<MountedDrive> drive;  // kMounted only
};

// The managed state holding the slot.
struct DriveSlotCell {
  static constexpr std::string_view kStateName = "DriveSlot";
  Poisonable<DriveSlot> slot{"DriveSlot"};
  // Where a drive that lost its key is stopped: the runtime's blocking pool, set when the
  // application starts; none means the evicting thread.
  std::atomic<os::Executor*> stop_pool{nullptr};
};

inline constexpr const char* kSlotPoisoned = "mutex lock error: poisoned lock: another task failed inside";

// kEmpty becomes kMounting; else "already-mounted", "winfsp-stopping" or "winfsp-mounting".
Status reserve_drive_slot(DriveSlot& slot);
// Marks a mount under way as abandoned; nothing in any other state.
void abandon_pending_mount(DriveSlot& slot);
// kStopping becomes kEmpty; nothing in any other state.
void finish_stopping(DriveSlot& slot);

// At the end of the run: a mounted drive is taken out and stopped, a mount under way is
// abandoned (it stops its own drive when it completes).
void stop_drive_at_exit(DriveSlotCell& cell);

}  // namespace quillmar::drive
