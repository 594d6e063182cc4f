/*
 * Governs the one slot a drive can occupy: reserving it for a mount, marking a pending mount as
 * abandoned, and emptying it after a stop. The state decides what is allowed, and callers of the
 * slot functions hold the slot's lock.
 */
#include "quillmar/drive/drive_slot.h"

#include <utility>

#include "quillmar/platform/mount_points.h"

namespace quillmar::drive {

// Both members are swapped out before use, so a second call does nothing.
void MountedDrive::stop() {
  if (auto h = std::exchange(host, nullptr)) {
    os::detach_on_termination("");
    h->unmount();
  }
  if (auto done = std::exchange(on_stopped, nullptr)) done();
}

Status reserve_drive_slot(DriveSlot& slot) {
  switch (slot.state) {
    case DriveSlot::State::kEmpty:
      slot.state = DriveSlot::State::kMounting;
      slot.abandon = false;
      return Status::Ok();
    case DriveSlot::State::kMounted:
      return Status::Error("already-mounted");
    case DriveSlot::State::kStopping:
      return Status::Error("winfsp-stopping");
    case DriveSlot::State::kMounting:
      break;
  }
  return Status::Error("winfsp-mounting");
}

void abandon_pending_mount(DriveSlot& slot) {
  if (slot.state == DriveSlot::State::kMounting) slot.abandon = true;
}

void finish_stopping(DriveSlot& slot) {
  if (slot.state == DriveSlot::State::kStopping) slot.state = DriveSlot::State::kEmpty;
}

void stop_drive_at_exit(DriveSlotCell& cell) {
  std::unique_ptr<MountedDrive> drive;
  {
    auto slot = cell.slot.lock_ignoring_poison();
    abandon_pending_mount(*slot);
    if (slot->state != DriveSlot::State::kMounted) return;
    slot->state = DriveSlot::State::kStopping;
    drive = std::move(slot->drive);
  }
  // Stopped outside the lock; meanwhile kStopping makes reserve_drive_slot refuse a new mount.
  if (drive) drive->stop();
  finish_stopping(*cell.slot.lock_ignoring_poison());
}

}  // namespace quillmar::drive
