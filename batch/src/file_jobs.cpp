#include "quillmar/batch/file_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "confined_dest.h"
#include "job_diag.h"
#include "quillmar/batch/batch_state.h"
#include "quillmar/batch/pool.h"
#include "quillmar/batch/progress.h"
#include "quillmar/batch/rekey.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/batch_records.h"
#include "quillmar/records/events.h"
#include "quillmar/records/text.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/thumbnail_jobs.h"

namespace quillmar::batch {

namespace {

using records::CopyJob;
using records::FileEncryptJob;
using shell::Invocation;
using shell::Reply;

constexpr PoolTexts kEncryptTexts{"{}件のファイル暗号化に失敗:\n{}", "mutex poisoned: batch_encrypt errors",
                                  "batch_encrypt parallel task panicked"};
constexpr std::uint64_t kChunkBytes = 1u << 20;

EmitFn emitter(Invocation& inv) {
  return [&app = inv.app()](const std::string& event, const std::string& payload) { app.emit_all(event, payload); };
}

// The chunk records a file will take; 1 when its size cannot be read.
std::uint64_t chunks_of(const std::string& path) {
  auto st = os::stat_path(path);
  if (!st.ok()) return 1;
  return std::max<std::uint64_t>(1, (st->size + kChunkBytes - 1) / kChunkBytes);
}

struct EncryptCall {
  std::vector<FileEncryptJob> jobs;
  crypto::SecretBytes key_text;
  const std::atomic<bool>& cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> grand_total;
  // The preservation session whose staging copy takes every file; its final rename flushes
  // them, so none is flushed on its own.
  std::optional<std::string> staging_session;
};

// Phase 2, on the blocking thread: the thumbnails in job order until a cancel is seen. A
// thumbnail that cannot be made is left out and never fails the call.
void make_thumbnails(const EncryptCall& call, crypto::ByteView key) {
  const std::int64_t start = os::clock().mono_nanos();
  diag("[TIMING] batch_encrypt_files Phase2-Thumb 開始\n");
  for (const FileEncryptJob& job : call.jobs) {
    if (call.cancel.load()) break;
    if (!job.thumb_path || !job.thumb_max_size) continue;
    diag("[BATCH-THUMB] start: {}\n", job.source_path);
    if (auto thumb = open_confined_dest(*job.thumb_path, os::MissingFolders::kRefuse, kTmpWriteError); thumb.ok()) {
      (void)resources::write_encrypted_thumbnail(job.source_path, thumb->path(), key, *job.thumb_max_size);
    }
    diag("[BATCH-THUMB] done:  {}\n", job.source_path);
  }
  diag("[TIMING] batch_encrypt_files Phase2-Thumb 完了: {:.1f}s\n", seconds_since(start));
}

// One file encrypted into its destination's folder as opened below the folder it is
// confined to (confining_root).
std::vector<std::string> dests_of(const std::vector<FileEncryptJob>& jobs) {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  for (const FileEncryptJob& job : jobs) out.push_back(job.dest_path);
  return out;
}

Status encrypt_to_dest(const FileEncryptJob& job, crypto::ByteView key, const crypto::ChunkProgress& progress,
                       crypto::FileFlush flush) {
  QM_ASSIGN_OR_RETURN(os::ConfinedTarget target,
                      open_confined_dest(job.dest_path, os::MissingFolders::kRefuse, kTmpCreateError));
  return restated(crypto::encrypt_file_to_chunk_file(job.source_path, target.path(), key, job.mime_type,
                                                     job.original_name, progress, flush),
                  target, job.dest_path);
}

// The blocking body. The senders are its own, so they close on every way out (also while
// a failure unwinds), which ends the progress tasks.
Status encrypt_blocking(EncryptCall call, ProgressSender job_sender, ProgressSender chunk_sender) {
  std::uint64_t total = 0;
  for (const FileEncryptJob& job : call.jobs) total += chunks_of(job.source_path);
  call.grand_total->store(std::max<std::uint64_t>(1, total));

  const std::int64_t start = os::clock().mono_nanos();
  diag("[TIMING] batch_encrypt_files Phase1-Encrypt 開始: {}件\n", call.jobs.size());
  std::optional<crypto::SecretBytes> key;
  std::atomic<std::uint64_t> chunks{0};
  PoolSteps steps;
  steps.before_items = [&]() -> Status {
    QM_ASSIGN_OR_RETURN(crypto::SecretBytes bytes, resources::decode_notebook_key_text(call.key_text));
    key.emplace(std::move(bytes));
    return Status::Ok();
  };
  steps.after_items = [&] {
    diag("[TIMING] batch_encrypt_files Phase1-Encrypt 完了: {:.1f}s\n", seconds_since(start));
    make_thumbnails(call, *key);
    job_sender.close();
    chunk_sender.close();
  };
  const crypto::FileFlush flush = call.staging_session ? crypto::FileFlush::kByCaller : crypto::FileFlush::kEach;
  std::optional<StagingWriteGuard> written;
  if (call.staging_session) {
    if (!preserve::mark_staging_written(*call.staging_session)) return Status::Error(preserve::kSessionNotFound);
    written.emplace(*call.staging_session);
  }
  const auto encrypt_one = [&](const FileEncryptJob& job) {
    diag("[BATCH-ENC] start: {}\n", job.source_path);
    Status s = encrypt_to_dest(
        job, *key, [&] { chunk_sender.send_next(chunks); }, flush);
    diag("[BATCH-ENC] done:  {}\n", job.source_path);
    return s;
  };
  return run_pool(
      call.jobs, encrypt_one, [](const FileEncryptJob& job) -> const std::string& { return job.source_path; },
      &call.cancel, job_sender, kEncryptTexts, steps);
}

Reply batch_encrypt_files(Invocation& inv) {
  QM_ARG(std::vector<FileEncryptJob>, jobs, inv, "jobs");
  for (const FileEncryptJob& job : jobs) {
    QM_TRY(inv.check_path("jobs", job.source_path));
    QM_TRY(inv.check_path("jobs", job.dest_path));
    if (job.thumb_path) QM_TRY(inv.check_path("jobs", *job.thumb_path));
  }
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_ARG(std::string, staging_session, inv, "preserveSessionId");
  // The key comes first: without one even an empty list is refused.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key_text,
                      resources::resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  if (staging_session) {
    QM_TRY(check_writes_into_staging(*staging_session, notebook_id, dests_of(jobs), inv.state<keys::NotebookKeyIndex>(),
                                     inv.state<db::NoteDbPool>()));
  }
  if (jobs.empty()) return shell::null_reply();

  BatchCancelState& cancel = inv.state<BatchCancelState>();
  clear_cancel(cancel);
  shell::Runtime& runtime = inv.app().runtime();
  auto job_channel = progress_channel();
  auto chunk_channel = progress_channel();
  auto grand_total = std::make_shared<std::atomic<std::uint64_t>>(0);
  const ProgressTask job_task = progress_throttle_task(runtime, emitter(inv), records::kBatchEncryptProgress,
                                                       std::move(job_channel.receiver), jobs.size());
  const ProgressTask chunk_task = chunk_progress_throttle_task(
      runtime, emitter(inv), records::kBatchEncryptChunkProgress, std::move(chunk_channel.receiver), grand_total);
  EncryptCall call{std::move(jobs), std::move(key_text), cancel.cancel, grand_total, std::move(staging_session)};
  QM_TRY(run_job_body(
      runtime, shell::kBlockingFailedBatch, {&job_task, &chunk_task},
      [&call, job_sender = std::move(job_channel.sender), chunk_sender = std::move(chunk_channel.sender)]() mutable {
        return encrypt_blocking(std::move(call), std::move(job_sender), std::move(chunk_sender));
      }));
  return shell::null_reply();
}

// "name" split as the free-name rule wants it: the stem, and the suffix ("." and the
// extension, "." alone for a trailing dot, empty for none).
std::pair<std::string, std::string> split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

Status copy_error(const std::string& source, const std::string& dest, const std::string& error) {
  return Status::IoError(fmt::format("コピーエラー ({} → {}): {}", source, dest, error));
}

// The copy's bytes go to a hidden temporary file beside the wanted name first, and are put
// under a free name only once they are whole and on the disk: nobody reading the folder
// meets a cut copy there, and a crash in the middle leaves only a ".tmp" file, which the
// folder's readers pass over.
Result<std::string> copy_to_temporary(const os::File& from, const std::string& source, const std::string& dest,
                                      const os::ConfinedDir& dir) {
  const std::string temp = ".copy." + os::random_hex(8) + ".tmp";
  Status s = os::copy_file_to_new(from, dir.path_of(temp));  // fsynced
  if (s.ok()) s = os::fault_point(kCopyPublishFaultPoint);
  if (!s.ok()) {
    (void)dir.remove(temp);
    return copy_error(source, dest, s.message());
  }
  return temp;
}

// Copies `source` to the first free name for `dest` in `dir`, the folder of `dest`, and
// answers that name. The copy takes its name without replacing anything (renameat2's
// RENAME_NOREPLACE, or a link), so a file that appears between the look and the move is
// never replaced: the copy moves on to the next name. A name taken by a link counts as taken.
Result<std::string> copy_to_free_name(const std::string& source, const std::string& dest, const os::ConfinedDir& dir) {
  auto from = os::File::open_following(source, os::File::Access::kRead);
  std::string temp;
  for (unsigned attempt = 0; attempt < kFreeNameAttempts; ++attempt) {
    const std::string candidate = free_name_candidate(dest, attempt);
    const std::string name = os::file_name(candidate);
    const bool last = attempt + 1 == kFreeNameAttempts;
    // A name something answers to is taken; the time-stamped name is not looked at first.
    if (!last && dir.check_entry(name) != ENOENT) continue;
    if (!from.ok()) return copy_error(source, candidate, os::error_text(from.error()));
    if (temp.empty()) {
      QM_ASSIGN_OR_RETURN(temp, copy_to_temporary(*from, source, candidate, dir));
    }
    const int err = os::is_plain_name(name) ? os::rename_noreplace_errno(dir.path_of(temp), dir.path_of(name)) : EINVAL;
    if (err == 0) {
      (void)dir.sync();  // the new name on the disk too
      return candidate;
    }
    if (err != EEXIST || last) {
      (void)dir.remove(temp);
      return copy_error(source, candidate, os::error_text(err));
    }
  }
  return copy_error(source, dest, os::error_text(EEXIST));  // not reached: the last name answers
}

// The folder of `dest`, its missing folders made, below the folder it is confined to; no
// link on the way is followed. "ディレクトリ作成エラー ({}): {}" with the folder otherwise.
Result<os::ConfinedDir> open_copy_folder(const std::string& dest) {
  auto dir = open_folder_of(dest, os::MissingFolders::kCreate);
  if (!dir.ok()) {
    return Status::IoError(fmt::format("ディレクトリ作成エラー ({}): {}", records::parent_of_as_written(dest),
                                       os::error_text(dir.error())));
  }
  return std::move(*dir);
}

// The blocking body: the jobs in order; the first failure ends the call. A cancel seen
// before a job removes what this call copied and answers success.
Status copy_blocking(const std::vector<CopyJob>& jobs, const std::atomic<bool>& cancel, const EmitFn& emit) {
  std::vector<std::string> copied;
  for (const CopyJob& job : jobs) {
    if (cancel.load()) {
      for (const std::string& path : copied) (void)os::unlink_errno(path);
      return Status::Ok();
    }
    QM_TRY(os::fault_point(kItemFaultPoint));
    QM_ASSIGN_OR_RETURN(os::ConfinedDir dir, open_copy_folder(job.dest_path));
    QM_ASSIGN_OR_RETURN(std::string written, copy_to_free_name(job.source_path, job.dest_path, dir));
    copied.push_back(std::move(written));
    const std::string event(records::kBatchCopyProgress);
    emit(event, records::make_event(event, records::ProgressPayload{copied.size(), jobs.size()}).payload_json);
  }
  return Status::Ok();
}

Reply batch_copy_files(Invocation& inv) {
  QM_ARG(std::vector<CopyJob>, jobs, inv, "jobs");
  for (const CopyJob& job : jobs) {
    QM_TRY(inv.check_path("jobs", job.source_path));
    QM_TRY(inv.check_path("jobs", job.dest_path));
  }
  if (jobs.empty()) return shell::null_reply();
  BatchCancelState& cancel = inv.state<BatchCancelState>();
  clear_cancel(cancel);
  const EmitFn emit = emitter(inv);
  QM_TRY(inv.app().runtime().blocking_job(shell::kBlockingFailedBatch,
                                          [&] { return copy_blocking(jobs, cancel.cancel, emit); }));
  return shell::null_reply();
}

}  // namespace

std::string free_name_candidate(const std::string& dest, unsigned attempt) {
  if (attempt == 0) return dest;
  std::string parent = records::parent_of_as_written(dest);
  const std::string name = parent.empty() ? dest : dest.substr(parent == "/" ? 1 : parent.size() + 1);
  const auto [stem, suffix] = split_name(name);
  const std::string number = attempt < kFreeNameAttempts - 1
                                 ? std::to_string(attempt)
                                 : std::to_string(std::max<std::int64_t>(0, os::clock().wall_millis()));
  std::string folder = parent.empty() || parent == "/" ? parent : parent + "/";
  return folder + stem + "_" + number + suffix;
}

void register_file_job_commands(shell::CommandTable& table) {
  table.add_async("batch_encrypt_files", batch_encrypt_files);
  table.add_async("batch_copy_files", batch_copy_files);
}

}  // namespace quillmar::batch
