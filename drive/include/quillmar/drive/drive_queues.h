#pragma once
// The two change queues of a mounted drive: files written on the drive and the other
// changes, each behind its own lock, shared by the mounted drive and its file-system
// context. Numbers are drawn from one counter of the context while a queue's lock is held,
// so each queue stays ascending. A queue whose lock saw an exception stays unusable for
// the rest of the mount: pushes are dropped, copies and drains are empty, acks do nothing.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/platform/mutex.h"
#include "quillmar/records/drive_records.h"

namespace quillmar::drive {

struct DriveQueues {
  Poisonable<std::vector<records::NewFileInfo>> new_files{"new_files"};
  Poisonable<std::vector<records::RenameEvent>> rename_events{"rename_events"};
};

// Appends with the next number of `next_seq`; never fails towards the caller.
void push_new_file(DriveQueues& queues, std::atomic<std::uint64_t>& next_seq, records::NewFileInfo info);
void push_rename_event(DriveQueues& queues, std::atomic<std::uint64_t>& next_seq, records::RenameEvent event);

std::vector<records::NewFileInfo> copy_new_files(DriveQueues& queues);
std::vector<records::RenameEvent> copy_rename_events(DriveQueues& queues);
// Removes every item numbered at most `up_to_seq`, the rest keep their order.
void ack_new_files(DriveQueues& queues, std::uint64_t up_to_seq);
void ack_rename_events(DriveQueues& queues, std::uint64_t up_to_seq);
// Whether the new file of `resource_id` is still queued (not acknowledged), and its removal
// from the queue (whether it was there).
bool new_file_queued(DriveQueues& queues, const std::string& resource_id);
bool withdraw_new_file(DriveQueues& queues, const std::string& resource_id);
// Moves out the whole of both queues (new files, then change records).
std::pair<std::vector<records::NewFileInfo>, std::vector<records::RenameEvent>> take_drive_queues(DriveQueues& queues);

}  // namespace quillmar::drive
