#pragma once
// Stopping the mounted drive: it leaves the slot (which reads `Stopping` meanwhile), its
// mount goes, the encryptions still running on close get a bounded wait, and what the
// interface has not acknowledged is handed back. The slot turns `Empty` only once no such
// encryption is left, so a new mount never meets the old drive's files half written.
// Thread safety: any thread; the waits run on the blocking pool, never under the slot's lock.
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "quillmar/drive/drive_slot.h"
#include "quillmar/records/drive_records.h"
#include "quillmar/records/result.h"

namespace quillmar::os {
class Executor;
}
namespace quillmar::shell {
class CommandTable;
}

namespace quillmar::drive {

inline constexpr std::uint64_t kDefaultCleanupTimeoutMs = 600000;

// Nothing to stop (empty, or a mount under way that is now abandoned), the drive taken out
// (the slot then `Stopping`), or "winfsp-stopping" / "winfsp-open-handles:<n>" (the latter
// when files are open for writing and `force` is false; the drive stays as it is).
struct NothingToStop {};
std::variant<NothingToStop, std::unique_ptr<MountedDrive>, Status> take_drive_for_stop(DriveSlot& slot, bool force);

// Unmounts, waits up to `timeout_ms` (on the process clock, in 20 ms steps) while
// encryptions on close are counted, then drains both queues.
records::DrainResult stop_drive_and_drain(MountedDrive& drive, std::uint64_t timeout_ms);

// Sleeps in 20 ms steps of the process clock until no encryption on close is counted.
void wait_for_cleanups(const MountedDrive& drive);

// The command past its arguments: an empty result when nothing is mounted. The stop runs on
// `pool`; the answer comes once the queues are drained, while the drive's last cleanups
// are still awaited there. "mutex lock error: ..." for a poisoned slot, the refusals of
// take_drive_for_stop, "winfsp stop join error: channel closed" when the stop failed.
Result<records::DrainResult> stop_and_drain_winfsp_drive(DriveSlotCell& cell, os::Executor& pool, bool force,
                                                         std::uint64_t cleanup_timeout_ms);

void register_drive_stop_commands(shell::CommandTable& table);

}  // namespace quillmar::drive
