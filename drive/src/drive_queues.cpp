/*
 * Holds the drive's change records, new files and rename events, in two locked queues until a
 * reader is done with them. A push checks the record's names and then numbers it; a reader copies
 * a queue without emptying it and later acknowledges up to a seq, which removes those records.
 * New-file records can also be looked up or withdrawn by resource id before that. A queue whose
 * lock reports failure reads as empty and drops what is pushed.
 */
#include "quillmar/drive/drive_queues.h"

#include <fmt/core.h>

#include <algorithm>

#include "quillmar/drive/path_segments.h"
#include "quillmar/records/record.h"

namespace quillmar::drive {

namespace {

// Every name and folder path of a record, its keys included; the encrypted file's own
// path on disk is no name of the notebook.
bool names_are_plain(const Json& value) {
  if (value.is_string()) return !holds_dot_segment(value.get_ref<const std::string&>());
  if (value.is_array()) return std::all_of(value.begin(), value.end(), names_are_plain);
  if (!value.is_object()) return true;
  for (const auto& [key, member] : value.items()) {
    if (key == "enc_path") continue;
    if (holds_dot_segment(key) || !names_are_plain(member)) return false;
  }
  return true;
}

template <class T>
void push(Poisonable<std::vector<T>>& queue, std::atomic<std::uint64_t>& next_seq, T item) {
  if (!names_are_plain(json::to_value(item))) {
    // The interface would read such a name as a step out of its folder.
    fmt::print(stderr, "[WinFspDrive] 名前に「.」だけの部分がある変更記録を送らない\n");
    return;
  }
  auto guard = queue.lock();
  if (!guard.ok()) return;  // unusable for the rest of the mount
  // Numbered under the lock, overwriting the seq the caller set. If the number were drawn earlier,
  // 5 could be appended after a reader had copied 6, and acknowledging 6 would drop 5 unread.
  item.seq = next_seq.fetch_add(1);
  (*guard)->push_back(std::move(item));
}

template <class T>
std::vector<T> copy(Poisonable<std::vector<T>>& queue) {
  auto guard = queue.lock();
  if (!guard.ok()) return {};
  return **guard;
}

template <class T>
void ack(Poisonable<std::vector<T>>& queue, std::uint64_t up_to_seq) {
  auto guard = queue.lock();
  if (!guard.ok()) return;
  // Records 3, 5 and 8 acknowledged up to 5 leave 8. Repeating an acknowledgement removes nothing
  // more.
  std::erase_if(**guard, [&](const T& item) { return item.seq <= up_to_seq; });
}

template <class T>
std::vector<T> take(Poisonable<std::vector<T>>& queue) {
  auto guard = queue.lock();
  if (!guard.ok()) return {};
  return std::exchange(**guard, {});
}

}  // namespace

void push_new_file(DriveQueues& queues, std::atomic<std::uint64_t>& next_seq, records::NewFileInfo info) {
  push(queues.new_files, next_seq, std::move(info));
}
void push_rename_event(DriveQueues& queues, std::atomic<std::uint64_t>& next_seq, records::RenameEvent event) {
  push(queues.rename_events, next_seq, std::move(event));
}
std::vector<records::NewFileInfo> copy_new_files(DriveQueues& queues) { return copy(queues.new_files); }
std::vector<records::RenameEvent> copy_rename_events(DriveQueues& queues) { return copy(queues.rename_events); }
void ack_new_files(DriveQueues& queues, std::uint64_t up_to_seq) { ack(queues.new_files, up_to_seq); }
void ack_rename_events(DriveQueues& queues, std::uint64_t up_to_seq) { ack(queues.rename_events, up_to_seq); }

bool new_file_queued(DriveQueues& queues, const std::string& resource_id) {
  auto guard = queues.new_files.lock();
  if (!guard.ok()) return false;
  return std::any_of((*guard)->begin(), (*guard)->end(), [&](const auto& f) { return f.resource_id == resource_id; });
}

// True only if the record was still queued, so the caller knows it was withdrawn in time; a failed
// lock also gives false.
bool withdraw_new_file(DriveQueues& queues, const std::string& resource_id) {
  auto guard = queues.new_files.lock();
  if (!guard.ok()) return false;
  return std::erase_if(**guard, [&](const auto& f) { return f.resource_id == resource_id; }) > 0;
}

std::pair<std::vector<records::NewFileInfo>, std::vector<records::RenameEvent>> take_drive_queues(DriveQueues& queues) {
  // The queues are locked one after the other, so a record pushed in between can be in the events
  // yet not in the files.
  auto files = take(queues.new_files);
  auto events = take(queues.rename_events);
  return {std::move(files), std::move(events)};
}

}  // namespace quillmar::drive
