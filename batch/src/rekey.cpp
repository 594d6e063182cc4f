#include "quillmar/batch/rekey.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "confined_dest.h"
#include "quillmar/batch/batch_state.h"
#include "quillmar/batch/pool.h"
#include "quillmar/batch/progress.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/files.h"
#include "quillmar/preserve/session_clock.h"
#include "quillmar/preserve/session_keys.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/preserve/staging_marks.h"
#include "quillmar/records/batch_records.h"
#include "quillmar/records/events.h"

namespace quillmar::batch {

namespace {

using crypto::SecretBytes;
using records::FileRekeyJob;
using shell::Invocation;
using shell::Reply;

constexpr PoolTexts kRekeyTexts{"{}件のリソース鍵付け替えに失敗:\n{}", "mutex poisoned: batch_rekey errors",
                                "batch_rekey parallel task panicked"};

struct RekeyKeys {
  SecretBytes source;
  SecretBytes dest;
  std::string staging;  // the folder every destination is confined to
};

// The key of one notebook, decoded from its registered text.
Result<SecretBytes> key_from_text(const preserve::OptionalKeyText& text) {
  if (!text) return Status::Error(keys::kKeyUnresolved);
  return preserve::decode_master_key(*text);
}

// The checks before anything runs, in their order; both keys on success.
Result<RekeyKeys> check_rekey_session(const std::string& session_id, keys::NotebookKeyIndex& index,
                                      db::NoteDbPool& pool, const std::vector<FileRekeyJob>& jobs) {
  QM_ASSIGN_OR_RETURN(preserve::PreserveSession session, held_preserve_session(session_id, index, pool));
  // One hold of the key index for both texts; a poisoned index is refused before the
  // session's shape is judged.
  QM_ASSIGN_OR_RETURN(auto texts,
                      preserve::registered_key_texts(index, session.source.notebook_id, session.dest_notebook_id));
  if (!session.source.encrypted || !session.dest_encrypted || session.source.notebook_id == session.dest_notebook_id ||
      !session.staging_path) {
    return Status::Error("rekey_session_invalid");
  }
  QM_ASSIGN_OR_RETURN(SecretBytes source, key_from_text(texts.first));
  QM_ASSIGN_OR_RETURN(SecretBytes dest, key_from_text(texts.second));
  if (crypto::constant_time_equal(source, dest)) return Status::Error("rekey_same_key");
  for (const FileRekeyJob& job : jobs) {
    if (!dest_confined_to_staging(job.dest_path, *session.staging_path)) {
      return Status::Error("rekey_dest_outside_staging");
    }
  }
  return RekeyKeys{std::move(source), std::move(dest), *session.staging_path};
}

// A worker's buffers, kept from file to file: the source's bytes and its plaintext.
struct WorkerBuffers {
  std::string file;
  crypto::Bytes plain;
  ~WorkerBuffers() { crypto::wipe(plain); }
};

// A chunk file laid out as our writers lay it streams: its records are read, opened and
// sealed again on the chunk pipeline. Any other source is read whole: a chunk file by its
// magic, decrypted into `buf.plain`, else a legacy resource. Written at `dest`.
Status rekey_into(const FileRekeyJob& job, const RekeyKeys& keys, const std::string& dest) {
  QM_ASSIGN_OR_RETURN(bool resealed,
                      crypto::reseal_chunk_file_at(job.source_path, 4, keys.source, dest, keys.dest,
                                                   crypto::TypeAndName{job.mime_type, job.original_name}));
  if (resealed) return Status::Ok();
  thread_local WorkerBuffers buf;
  if (Status st = os::read_file_into(job.source_path, buf.file); !st.ok()) {
    return Status::IoError("ファイル読み込みエラー: " + st.message());
  }
  const crypto::ByteView bytes = crypto::as_bytes(buf.file);
  Status s;
  if (crypto::has_chunk_file_magic(bytes)) {
    s = crypto::decrypt_chunk_file_bytes_into(bytes, keys.source, buf.plain).status();
  } else {
    auto plain = crypto::decrypt_legacy_resource(bytes, keys.source);
    crypto::wipe(buf.file);
    if (!plain.ok()) return plain.status();
    buf.plain = std::move(*plain);
  }
  if (s.ok()) {
    s = crypto::write_chunk_file_from_bytes(buf.plain, dest, keys.dest, job.mime_type, job.original_name);
  }
  // Wiped over its size, which the next file of that size reuses without filling it again.
  crypto::wipe(buf.plain.data(), buf.plain.size());
  return s;
}

// The destination is written in its folder as opened below the staging folder, so that no
// link there, present or swapped in, takes the write out of the staging copy.
Status rekey_one_file(const FileRekeyJob& job, const RekeyKeys& keys) {
  QM_ASSIGN_OR_RETURN(os::ConfinedTarget target,
                      open_dest(keys.staging, job.dest_path, os::MissingFolders::kRefuse, kTmpWriteError));
  return restated(rekey_into(job, keys, target.path()), target, job.dest_path);
}

// The blocking body; the keys and the sender are its own, so both go on every way out.
Status batch_rekey_blocking(const std::string& session_id, const std::vector<FileRekeyJob>& jobs, RekeyKeys keys,
                            const std::atomic<bool>& cancel, ProgressSender progress) {
  if (!preserve::mark_staging_written(session_id)) return Status::Error(preserve::kSessionNotFound);
  StagingWriteGuard guard(session_id);
  return run_pool(
      jobs, [&keys](const FileRekeyJob& job) { return rekey_one_file(job, keys); },
      [](const FileRekeyJob& job) -> const std::string& { return job.source_path; }, &cancel, progress, kRekeyTexts);
}

Reply batch_rekey_files(Invocation& inv) {
  QM_ARG(std::vector<FileRekeyJob>, jobs, inv, "jobs");
  for (const FileRekeyJob& job : jobs) {
    QM_TRY(inv.check_path("jobs", job.source_path));
    QM_TRY(inv.check_path("jobs", job.dest_path));
  }
  QM_ARG(std::string, session_id, inv, "preserveSessionId");
  QM_ASSIGN_OR_RETURN(RekeyKeys keys, check_rekey_session(session_id, inv.state<keys::NotebookKeyIndex>(),
                                                          inv.state<db::NoteDbPool>(), jobs));
  if (jobs.empty()) return shell::null_reply();

  BatchCancelState& cancel = inv.state<BatchCancelState>();
  clear_cancel(cancel);
  shell::Runtime& runtime = inv.app().runtime();
  auto channel = progress_channel();
  const ProgressTask task = progress_throttle_task(
      runtime,
      [&app = inv.app()](const std::string& event, const std::string& payload) { app.emit_all(event, payload); },
      records::kBatchRekeyProgress, std::move(channel.receiver), jobs.size());
  QM_TRY(run_job_body(runtime, shell::kBlockingFailedBatch, {&task}, [&, sender = std::move(channel.sender)]() mutable {
    return batch_rekey_blocking(session_id, jobs, std::move(keys), cancel.cancel, std::move(sender));
  }));
  return shell::null_reply();
}

}  // namespace

bool dest_inside_staging(std::string_view dest, std::string_view staging) {
  return os::split_below(staging, dest).has_value();
}

bool dest_confined_to_staging(const std::string& dest, const std::string& staging) {
  if (!dest_inside_staging(dest, staging)) return false;
  // A link below the staging folder may lead anywhere, the source notebook among them.
  auto target = os::open_confined_target(staging, dest, os::MissingFolders::kRefuse);
  return target.ok() || target.error() != ELOOP;
}

Result<preserve::PreserveSession> held_preserve_session(const std::string& session_id, keys::NotebookKeyIndex& index,
                                                        db::NoteDbPool& pool) {
  auto reason = preserve::preserve_session_check_state(
      session_id, preserve::read_clock(),
      [&index](const std::string& id) { return preserve::key_still_registered(index, id); },
      [&pool](const std::string& path, const std::string& token) {
        return preserve::lease_still_held(pool, path, token);
      });
  if (reason) return Status::Error(*reason);
  return preserve::preserve_session_snapshot(session_id);
}

Status check_writes_into_staging(const std::string& session_id, const std::optional<std::string>& notebook_id,
                                 const std::vector<std::string>& dests, keys::NotebookKeyIndex& index,
                                 db::NoteDbPool& pool) {
  QM_ASSIGN_OR_RETURN(preserve::PreserveSession session, held_preserve_session(session_id, index, pool));
  if (!session.dest_encrypted || !session.staging_path || !notebook_id || *notebook_id != session.dest_notebook_id) {
    return Status::Error("staging_write_session_invalid");
  }
  for (const std::string& dest : dests) {
    if (!dest_confined_to_staging(dest, *session.staging_path)) return Status::Error("staging_write_outside_staging");
  }
  return Status::Ok();
}

void register_rekey_commands(shell::CommandTable& table) { table.add_async("batch_rekey_files", batch_rekey_files); }

}  // namespace quillmar::batch
