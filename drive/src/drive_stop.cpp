/*
 * Stops a mounted drive and hands its queued file and event records to the caller. The stop takes
 * the drive out of the slot under the slot lock, stops it on the pool, waits a limited time for
 * running cleanups and then drains the queues. The slot stays in its stopping state until a
 * background job has seen the last cleanup end, so a second stop in the meantime is refused.
 */
#include "quillmar/drive/drive_stop.h"

#include <chrono>
#include <optional>
#include <string>

#include "quillmar/drive/drive_journal.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/drive/drive_status.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/executor.h"
#include "quillmar/platform/faults.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::drive {
namespace {

constexpr std::chrono::milliseconds kPoll{20};

bool cleanups_running(const MountedDrive& drive) { return drive.shared.cleanup_count->load() > 0; }

shell::Reply stop_command(shell::Invocation& inv) {
  QM_ARG(bool, force, inv, "force");
  QM_OPT_ARG(std::uint64_t, timeout, inv, "cleanupTimeoutMs");
  shell::Runtime& runtime = inv.app().runtime();
  QM_ASSIGN_OR_RETURN(records::DrainResult drained,
                      stop_and_drain_winfsp_drive(inv.state<DriveSlotCell>(), runtime, force,
                                                  timeout.value_or(kDefaultCleanupTimeoutMs)));
  return shell::json_reply(drained);
}

}  // namespace

// The caller must hold the slot lock. A mounted drive leaves the slot in the same step that marks
// it stopping, so two stops cannot both get it. A refusal leaves the slot as it was.
std::variant<NothingToStop, std::unique_ptr<MountedDrive>, Status> take_drive_for_stop(DriveSlot& slot, bool force) {
  switch (slot.state) {
    case DriveSlot::State::kEmpty:
      return NothingToStop{};
    case DriveSlot::State::kMounting:
      abandon_pending_mount(slot);
      return NothingToStop{};
    case DriveSlot::State::kStopping:
      return Status::Error("winfsp-stopping");
    case DriveSlot::State::kMounted:
      break;
  }
  if (!slot.drive) return NothingToStop{};
  const std::uint64_t writers = write_handle_count(*slot.drive, "");
  // Two open writers without force give the error "winfsp-open-handles:2", and the drive stays
  // mounted.
  if (writers > 0 && !force) return Status::Error("winfsp-open-handles:" + std::to_string(writers));
  slot.state = DriveSlot::State::kStopping;
  return std::move(slot.drive);
}

records::DrainResult stop_drive_and_drain(MountedDrive& drive, std::uint64_t timeout_ms) {
  drive.stop();
  const std::int64_t start = os::clock().mono_millis();
  while (cleanups_running(drive)) {
    const std::int64_t elapsed = os::clock().mono_millis() - start;
    // The sign is tested before the cast, because a negative difference would become a huge
    // unsigned value and end the wait at once. With a timeout of 50 ms, the polls near 0, 20 and
    // 40 ms go on and the one near 60 ms ends the wait. With 0 the first poll ends it.
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= timeout_ms) break;
    os::sleep_for(kPoll);
  }
  // Tests make the stop fail here by a throw.
  (void)os::fault_point("drive.stop.drain");
  auto [files, events] = take_drive_queues(*drive.shared.queues);
  return records::DrainResult{std::move(files), std::move(events)};
}

void wait_for_cleanups(const MountedDrive& drive) {
  while (cleanups_running(drive)) os::sleep_for(kPoll);
}

Result<records::DrainResult> stop_and_drain_winfsp_drive(DriveSlotCell& cell, os::Executor& pool, bool force,
                                                         std::uint64_t cleanup_timeout_ms) {
  std::shared_ptr<MountedDrive> drive;
  {
    auto slot = cell.slot.lock();
    if (!slot.ok()) return Status::Error(kSlotPoisoned);
    auto taken = take_drive_for_stop(**slot, force);
    if (auto* refused = std::get_if<Status>(&taken)) return *refused;
    if (std::holds_alternative<NothingToStop>(taken)) return records::DrainResult{};
    drive = std::move(std::get<std::unique_ptr<MountedDrive>>(taken));
  }
  // The slot leaves `Stopping` on every path, once the drive's last cleanup has ended.
  auto finish = [&cell, &pool](std::shared_ptr<MountedDrive> d) {
    // This wait has no time limit, so it runs as a job of its own and does not hold up the reply.
    pool.spawn_blocking([&cell, d = std::move(d)]() mutable {
      // An exception from the wait is swallowed so that the slot is still released below.
      try {
        wait_for_cleanups(*d);
      } catch (...) {
      }
      finish_stopping(*cell.slot.lock_ignoring_poison());
      d.reset();  // records pushed since the drain go with it
    });
  };
  std::optional<records::DrainResult> drained;
  try {
    drained = pool.blocking([&] { return stop_drive_and_drain(*drive, cleanup_timeout_ms); });
  } catch (...) {
  }
  // The interface has the records now; a late one a cleanup still queues is kept again.
  if (drained && drive->shared.journal) {
    MutexLock lock(drive->shared.journal->mu);
    remove_drive_journal(*drive->shared.journal);
  }
  finish(std::move(drive));
  if (!drained) return Status::Error("winfsp stop join error: channel closed");
  return std::move(*drained);
}

void register_drive_stop_commands(shell::CommandTable& table) {
  table.add_async("stop_and_drain_winfsp_drive", stop_command);
}

}  // namespace quillmar::drive
