/*
 * Keeps the heartbeat file of a staging folder, replacing it whole through a flushed temp file and
 * a rename, so a reader finds either the old content or the new. Writers in this process take
 * turns per folder, and the sequence number drops a beat that arrives late.
 */
#include "quillmar/preserve/heartbeat_file.h"

#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/path_locks.h"
#include "quillmar/preserve/staging_dirs.h"

namespace quillmar::preserve {
namespace {

// A heartbeat is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kReadLimit = 64 * 1024;

// One set of locks for the whole process, built on first use.
os::PathLocks& folder_locks() {
  static os::PathLocks locks;
  return locks;
}

Status heartbeat_write_failed(const std::string& os_text) {
  return Status::Error("heartbeat_write_failed: " + os_text);
}

// The bytes into the temp file, created or truncated, then flushed.
int write_temp(const std::string& tmp, const std::string& text) {
  auto file = os::File::open_or_create(tmp, os::File::Access::kWrite, 0644);
  if (!file.ok()) return file.error();
  // Without this, 200 new bytes over a leftover of 300 would keep 100 old bytes at the end.
  if (int err = file->truncate(0); err != 0) return err;
  if (int err = file->write_at(0, text.data(), text.size()); err != 0) return err;
  return file->sync();
}

}  // namespace

Status write_heartbeat_file(const std::string& staging_dir, const records::HeartbeatFile& file) {
  const std::string tmp = staging_dir + "/" + kHeartbeatTempName;
  const std::string target = staging_dir + "/" + kHeartbeatName;
  const std::string text = json::to_text(file);
  auto held = folder_locks().acquire(staging_dir);
  // Read under the lock, so no other writer here can slip in before the rename. With 9 on disk, a
  // beat numbered 8 is dropped as success; an equal number, or another session's file, is
  // overwritten.
  if (auto there = read_heartbeat_file(staging_dir);
      there && there->session_id == file.session_id && there->seq > file.seq) {
    return Status::Ok();
  }
  if (int err = write_temp(tmp, text); err != 0) return heartbeat_write_failed(os::error_text(err));
  if (Status s = os::fault_point("preserve.heartbeat.before_rename"); !s.ok())
    return heartbeat_write_failed(s.message());
  int err = os::fault_errno("preserve.heartbeat.rename");
  if (err == 0) err = move_file_ex(tmp, target, kMoveReplaceExisting);
  if (err != 0) return heartbeat_write_failed(os::error_text(err));
  // Makes the rename itself durable; the temp file's flush covered only its content.
  if (Status s = os::fsync_dir(staging_dir); !s.ok()) return heartbeat_write_failed(s.message());
  return Status::Ok();
}

std::optional<records::HeartbeatFile> read_heartbeat_file(const std::string& staging_dir) {
  auto text = os::read_file_limited(staging_dir + "/" + kHeartbeatName, kReadLimit);
  if (!text.ok()) return std::nullopt;
  auto file = records::heartbeat_file_from_text(*text);
  if (!file.ok() || file->v != 1) return std::nullopt;
  return std::move(*file);
}

}  // namespace quillmar::preserve
