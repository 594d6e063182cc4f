/*
 * Answers the interface's commands about the mounted drive. Most go through with_mounted, which
 * reads the drive under the slot's lock and gives a neutral JSON value when none is mounted; the
 * mounted and switching queries look at the slot themselves. Commands that take a notebook path
 * use drive_path_matches to decide whether the mounted drive is meant. The last function ties
 * command names to handlers.
 */
#include "quillmar/drive/drive_status.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"
#include "quillmar/shell/command.h"

namespace quillmar::drive {
namespace {

// Runs `read` on the mounted drive under the slot's lock and answers its JSON text, or
// `neutral` when nothing is mounted. The value is written after the lock is released.
template <class F>
shell::Reply with_mounted(DriveSlotCell& cell, std::string neutral, F&& read) {
  using T = std::invoke_result_t<F, MountedDrive&>;
  // Holds the result past the lock, so `read` must return a value that refers to nothing inside
  // the drive.
  std::optional<T> value;
  {
    auto slot = cell.slot.lock();
    if (!slot.ok()) return Status::Error(kSlotPoisoned);
    DriveSlot& s = **slot;
    if (s.state != DriveSlot::State::kMounted || !s.drive) return neutral;
    value.emplace(read(*s.drive));
  }
  return json::to_text(*value);
}

// `notebookPath` of the commands where absent or null stands for any drive.
Result<std::string> optional_notebook_path(shell::Invocation& inv) {
  QM_ASSIGN_OR_RETURN(std::optional<std::string> path, inv.optional_arg<std::string>("notebookPath"));
  // An absent path becomes empty, which drive_path_matches accepts for whichever drive is mounted.
  return path.value_or("");
}

// Leaves the queue as it is, so the same records come back until they are acknowledged.
shell::Reply new_files(shell::Invocation& inv) {
  return with_mounted(inv.state<DriveSlotCell>(), "[]",
                      [](MountedDrive& d) { return copy_new_files(*d.shared.queues); });
}

shell::Reply rename_events(shell::Invocation& inv) {
  return with_mounted(inv.state<DriveSlotCell>(), "[]",
                      [](MountedDrive& d) { return copy_rename_events(*d.shared.queues); });
}

template <void (*Ack)(DriveQueues&, std::uint64_t)>
shell::Reply ack(shell::Invocation& inv) {
  QM_ARG(std::uint64_t, up_to_seq, inv, "upToSeq");
  return with_mounted(inv.state<DriveSlotCell>(), "null", [up_to_seq](MountedDrive& d) {
    Ack(*d.shared.queues, up_to_seq);
    // The removal is noted as a journal change before the sync, the same order a save by rename
    // follows.
    note_journal_change(d.shared);
    sync_drive_journal(d.shared);
    return Json();  // null
  });
}

// A counter of the drive when `notebookPath` (required) matches it.
template <std::shared_ptr<std::atomic<std::uint64_t>> DriveShared::*Counter>
shell::Reply counter(shell::Invocation& inv) {
  QM_ARG(std::string, path, inv, "notebookPath");
  return with_mounted(inv.state<DriveSlotCell>(), "0", [&path](MountedDrive& d) -> std::uint64_t {
    // A drive that does not match answers 0, just as when none is mounted.
    return drive_path_matches(d, path) ? (d.shared.*Counter)->load() : 0;
  });
}

shell::Reply write_count(shell::Invocation& inv) {
  QM_ASSIGN_OR_RETURN(std::string path, optional_notebook_path(inv));
  return with_mounted(inv.state<DriveSlotCell>(), "0",
                      [&path](MountedDrive& d) { return write_handle_count(d, path); });
}

shell::Reply write_paths(shell::Invocation& inv) {
  QM_ASSIGN_OR_RETURN(std::string path, optional_notebook_path(inv));
  return with_mounted(inv.state<DriveSlotCell>(), "[]",
                      [&path](MountedDrive& d) { return write_handle_paths(d, path); });
}

// Answers from the slot even when an earlier holder of its lock failed.
shell::Reply drive_mounted(shell::Invocation& inv) {
  QM_ASSIGN_OR_RETURN(std::string path, optional_notebook_path(inv));
  auto slot = inv.state<DriveSlotCell>().slot.lock_ignoring_poison();
  const bool mounted =
      slot->state == DriveSlot::State::kMounted && slot->drive && drive_path_matches(*slot->drive, path);
  return std::string(mounted ? "true" : "false");
}

shell::Reply note_mounted(shell::Invocation& inv) {
  QM_ARG(std::string, note_id, inv, "noteId");
  return with_mounted(inv.state<DriveSlotCell>(), "false",
                      [&note_id](MountedDrive& d) { return d.note_id == note_id; });
}

// Does not use with_mounted, which would give the neutral answer in exactly the two states asked
// about here.
shell::Reply switching(shell::Invocation& inv) {
  auto slot = inv.state<DriveSlotCell>().slot.lock();
  if (!slot.ok()) return Status::Error(kSlotPoisoned);
  const DriveSlot::State state = (**slot).state;
  const bool busy = state == DriveSlot::State::kMounting || state == DriveSlot::State::kStopping;
  return std::string(busy ? "true" : "false");
}

shell::Reply explorer(shell::Invocation& inv) {
  // The letter goes on as given; open_drive_in_explorer checks it, and its error becomes the
  // reply.
  QM_ARG(std::string, letter, inv, "driveLetter");
  QM_TRY(open_drive_in_explorer(letter));
  return shell::null_reply();
}

}  // namespace

// True for the drive's own folder, for a folder above it and for an empty path. For a drive at
// `/n/a/b`, `/n/a` matches but `/n/a/bc` does not.
bool drive_path_matches(const MountedDrive& drive, std::string_view path) {
  const std::string given = crypto::normalize_slashes_copy(path);
  if (given.empty()) return true;
  const std::string own = crypto::normalize_slashes_copy(records::to_valid_utf8(drive.note_folder));
  if (own == given) return true;
  // The next character must be a slash, or `/n/a` would match a drive at `/n/ab`. The size test
  // comes first and keeps that index in range.
  return own.size() > given.size() && own.compare(0, given.size(), given) == 0 && own[given.size()] == '/';
}

std::uint64_t write_handle_count(const MountedDrive& drive, std::string_view path) {
  if (!drive_path_matches(drive, path)) return 0;
  // Counts handles, not files, and still answers after an earlier holder of the lock failed.
  return (*drive.shared.write_handles->lock_ignoring_poison()).size();
}

// Sorted and without repeats: two write handles on one path count as 2 in write_handle_count but
// give a single path here.
std::vector<std::string> write_handle_paths(const MountedDrive& drive, std::string_view path) {
  if (!drive_path_matches(drive, path)) return {};
  std::set<std::string> distinct;  // std::string orders by bytes
  {
    auto map = drive.shared.write_handles->lock_ignoring_poison();
    for (const auto& [id, display] : *map) distinct.insert(display);
  }
  return {distinct.begin(), distinct.end()};
}

Status open_drive_in_explorer(std::string_view drive_letter) {
  while (!drive_letter.empty() && drive_letter.back() == ':') drive_letter.remove_suffix(1);
  // Trailing colons are gone by now, so `C:` passes as `C`; an empty text, a lower-case letter or
  // a longer path is refused. The size is tested before the first character is read.
  if (drive_letter.size() != 1 || drive_letter[0] < 'A' || drive_letter[0] > 'Z') {
    return Status::Error("無効なドライブレターです");
  }
  if (Status s = os::open_with_default(os::join(drive_mount_root(), std::string(drive_letter))); !s.ok()) {
    return Status::Error("explorer.exe 起動エラー: " + s.message());
  }
  return Status::Ok();
}

// The acknowledge and counter handlers are templates, so the argument given here fixes which queue
// or counter a command reaches.
void register_drive_status_commands(shell::CommandTable& table) {
  table.add_async("get_winfsp_new_files", new_files);
  table.add_async("get_winfsp_rename_events", rename_events);
  table.add_async("ack_winfsp_new_files", ack<ack_new_files>);
  table.add_async("ack_winfsp_rename_events", ack<ack_rename_events>);
  table.add_async("get_winfsp_open_handle_count", counter<&DriveShared::open_handle_count>);
  table.add_async("get_winfsp_cleanup_count", counter<&DriveShared::cleanup_count>);
  table.add_async("get_winfsp_write_handle_count", write_count);
  table.add_async("get_winfsp_write_handle_paths", write_paths);
  table.add_async("is_winfsp_drive_mounted", drive_mounted);
  table.add_async("is_winfsp_note_mounted", note_mounted);
  table.add_async("winfsp_drive_switching", switching);
  table.add_async("open_drive_in_explorer", explorer);
}

}  // namespace quillmar::drive
