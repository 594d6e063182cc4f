#include "quillmar/drive/drive_queues.h"

#include <algorithm>

namespace quillmar::drive {

namespace {

template <class T>
void push(Poisonable<std::vector<T>>& queue, std::atomic<std::uint64_t>& next_seq, T item) {
  auto guard = queue.lock();
  if (!guard.ok()) return;  // unusable for the rest of the mount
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

std::pair<std::vector<records::NewFileInfo>, std::vector<records::RenameEvent>> take_drive_queues(DriveQueues& queues) {
  auto files = take(queues.new_files);
  auto events = take(queues.rename_events);
  return {std::move(files), std::move(events)};
}

}  // namespace quillmar::drive
