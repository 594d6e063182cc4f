/*
 * Writes a batch of notes into their destination folders, each note as three sealed files in its
 * data folder. The command handler checks every path, resolves the notebook key and, for a staging
 * session, checks the destinations; only then does it start a progress task and run the blocking
 * body. That body decodes the key once, makes all the data folders and lets the pool write one
 * note per item, while the sender feeds counts to the progress task. A note that fails does not
 * stop the others, and the pool joins the failures into one error.
 */
#include "quillmar/batch/phase3.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confined_dest.h"
#include "job_diag.h"
#include "quillmar/batch/pool.h"
#include "quillmar/batch/progress.h"
#include "quillmar/batch/rekey.h"
#include "quillmar/crypto/encrypted_blob.h"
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
#include "quillmar/records/json.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::batch {

namespace {

using crypto::SecretBytes;
using records::Phase3Item;
using shell::Invocation;
using shell::Reply;

// The first text is the pool's format string: its two placeholders take the number of failed items
// and their lines joined by newlines.
constexpr PoolTexts kPhase3Texts{"{}件の処理に失敗:\n{}", "mutex poisoned: migrate_phase3 errors",
                                 "migrate_phase3 parallel task panicked"};
constexpr std::string_view kBetweenFiles = "phase3.between_files";

std::string data_folder(const Phase3Item& item) { return os::join(item.dest_note_folder_path, "._data"); }

// The item's data folder, made with its missing parents, opened below the folder it is
// confined to (confining_root) without following any link; the errno otherwise.
os::SysResult<os::ConfinedDir> open_data_folder(const Phase3Item& item) {
  // The last part, "note", only gives open_folder_of a file path whose parent is the data folder;
  // no such file is opened here.
  return open_folder_of(os::join(data_folder(item), "note"), os::MissingFolders::kCreate);
}

// Seals `plain` and puts the blob's JSON in place of `name` in `folder` (the data folder
// `dir`) through a temporary sibling, fsynced before the rename and the folder after it;
// without `flush_each` (a staging copy's final rename flushes it) only renamed.
Status write_sealed_file(const os::ConfinedDir& folder, const std::string& dir, const std::string& name,
                         std::string_view plain, crypto::ByteView key, std::string_view label, bool flush_each) {
  QM_ASSIGN_OR_RETURN(crypto::EncryptedBlob blob, crypto::encrypt_blob(crypto::as_bytes(plain), key));
  std::string text;
  crypto::write_encrypted_blob_json(text, blob);
  // The full path serves the error text alone; creating, renaming and removing go by bare name
  // through the folder handle, so the path is not resolved again.
  const std::string path = dir + "/" + name;
  const std::string tmp = name + "." + os::random_hex(8) + ".tmp";
  auto file = folder.create_new(tmp, os::File::Access::kWrite, 0644);
  if (!file.ok())
    return Status::IoError(fmt::format("open {} error ({}): {}", label, path, os::error_text(file.error())));
  // Used for failures up to and including the rename, while the temporary name still exists, so
  // that a failed write leaves no stray sibling behind and the old file under `name` stays as it
  // was.
  const auto fail = [&](std::string_view step, const std::string& why) {
    file->close();
    (void)folder.remove(tmp);
    return Status::IoError(fmt::format("{} {} error: {}", step, label, why));
  };
  if (int err = file->write_at(0, text.data(), text.size()); err != 0) return fail("write", os::error_text(err));
  // The content must reach the disk before the rename does, or a crash could leave the final name
  // on a file with missing data.
  if (int err = flush_each ? file->sync() : 0; err != 0) return fail("flush", os::error_text(err));
  if (!flush_each) os::start_writeback(file->native());
  file->close();
  if (int err = folder.rename(tmp, name); err != 0) return fail("flush", os::error_text(err));
  // By now the new file already stands under its final name, so there is no temporary file to
  // remove; the error says only that the rename may not be durable yet.
  if (int err = flush_each ? folder.sync() : 0; err != 0)
    return Status::IoError(fmt::format("flush {} error: {}", label, os::error_text(err)));
  return Status::Ok();
}

// The note file's plaintext: the metadata object with `content` set, compact, keys sorted.
Result<std::string> note_plaintext(const Phase3Item& item) {
  auto meta = json::parse(item.note_meta_json);
  if (!meta.ok()) return Status::InvalidArgument("meta parse error: " + meta.status().message());
  // A null metadata value counts as an empty object: null with the content "abc" gives
  // {"content":"abc"}. Other non-objects, such as a number or an array, are refused, and a
  // "content" key already in the object is overwritten.
  if (meta->is_null()) *meta = Json::object();
  if (!meta->is_object()) {
    return Status::InvalidArgument("meta not an object: " + json::describe(*meta));
  }
  (*meta)["content"] = item.note_content;
  return json::dump(*meta);
}

// Writes note, resources and .noteinfo in that order, the last without the extension. The first
// failure ends the note, and files already renamed into place stay there.
Status write_phase3_note_folder(const Phase3Item& item, crypto::ByteView key, bool flush_each) {
  // An extension with a separator or a NUL would name a file outside the data folder.
  if (item.file_ext.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Status::InvalidArgument("invalid file_ext: it must not hold \"/\" or a NUL byte");
  }
  const std::string dir = data_folder(item);
  auto folder = open_data_folder(item);
  if (!folder.ok()) return Status::IoError(fmt::format("mkdir error ({}): {}", dir, os::error_text(folder.error())));
  // Built before the first write, so metadata that does not parse fails the note with none of its
  // files touched.
  QM_ASSIGN_OR_RETURN(std::string note, note_plaintext(item));
  QM_TRY(write_sealed_file(*folder, dir, "note" + item.file_ext, note, key, "note", flush_each));
  QM_TRY(os::fault_point(kBetweenFiles));
  QM_TRY(
      write_sealed_file(*folder, dir, "resources" + item.file_ext, item.resources_json, key, "resources", flush_each));
  QM_TRY(os::fault_point(kBetweenFiles));
  QM_TRY(write_sealed_file(*folder, dir, ".noteinfo", item.noteinfo_json, key, "noteinfo", flush_each));
  return os::fault_point(kBetweenFiles);
}

// Every item's data folder exists before the pool starts. Its name begins with a dot, which
// is all that hides a folder here, so there is no attribute to set.
Status prepare_data_folders(const std::vector<Phase3Item>& items) {
  // Runs on one thread and stops at the first failure, so a folder that cannot be made ends the
  // job before a note is written. The handles are not kept: each worker opens its folder again.
  for (const Phase3Item& item : items) {
    if (auto folder = open_data_folder(item); !folder.ok()) {
      return Status::IoError(
          fmt::format("phase3 pre-mkdir ({}): {}", data_folder(item), os::error_text(folder.error())));
    }
  }
  return Status::Ok();
}

Status phase3_blocking(const std::vector<Phase3Item>& items, const SecretBytes& key_text,
                       const std::optional<std::string>& staging_session, ProgressSender progress) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, resources::decode_notebook_key_text(key_text));
  std::int64_t start = os::clock().mono_nanos();
  diag("[TIMING] migrate_phase3_batch pre-loop 開始: {}件\n", items.size());
  QM_TRY(prepare_data_folders(items));
  diag("[TIMING] migrate_phase3_batch pre-loop 完了: {:.1f}s\n", seconds_since(start));

  start = os::clock().mono_nanos();
  diag("[TIMING] migrate_phase3_batch parallel 開始\n");
  std::optional<StagingWriteGuard> written;
  if (staging_session) {
    // The session is marked before the first note is written, and an unknown session ends the job
    // here. The guard is a local of this function, so it lives until the pool has finished.
    if (!preserve::mark_staging_written(*staging_session)) return Status::Error(preserve::kSessionNotFound);
    written.emplace(*staging_session);
  }
  const bool flush_each = !staging_session;
  const auto write_one = [&key, flush_each](const Phase3Item& item) {
    diag("[PHASE3] start: {}\n", item.dest_note_folder_path);
    Status s = write_phase3_note_folder(item, key, flush_each);
    diag("[PHASE3] done:  {}\n", item.dest_note_folder_path);
    return s;
  };
  // The null pointer is the cancel flag, so this job cannot be cancelled and every item is
  // attempted.
  Status s = run_pool(
      items, write_one, [](const Phase3Item& item) -> const std::string& { return item.dest_note_folder_path; },
      nullptr, progress, kPhase3Texts);
  // Closing tells the progress task that no more counts will come; it drains what is queued, emits
  // the last pending count and ends.
  progress.close();
  diag("[TIMING] migrate_phase3_batch parallel 完了: {:.1f}s\n", seconds_since(start));
  return s;
}

Reply migrate_phase3_batch(Invocation& inv) {
  QM_ARG(std::vector<Phase3Item>, items, inv, "items");
  for (const Phase3Item& item : items) QM_TRY(inv.check_path("items", item.dest_note_folder_path));
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_ARG(std::string, staging_session, inv, "preserveSessionId");
  QM_ASSIGN_OR_RETURN(SecretBytes key_text,
                      resources::resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  if (staging_session) {
    std::vector<std::string> dests;
    for (const Phase3Item& item : items) dests.push_back(item.dest_note_folder_path);
    QM_TRY(check_writes_into_staging(*staging_session, notebook_id, dests, inv.state<keys::NotebookKeyIndex>(),
                                     inv.state<db::NoteDbPool>()));
  }
  // Tested after the checks above, so an empty batch still reports a bad key or session, but emits
  // no progress event.
  if (items.empty()) return shell::null_reply();

  shell::Runtime& runtime = inv.app().runtime();
  auto channel = progress_channel();
  const ProgressTask task = progress_throttle_task(
      runtime,
      [&app = inv.app()](const std::string& event, const std::string& payload) { app.emit_all(event, payload); },
      records::kMigratePhase3Progress, std::move(channel.receiver), items.size());
  // The body refers to this function's locals, which must outlive it. It owns the sender and moves
  // it out when run, so it can run only once.
  QM_TRY(
      run_job_body(runtime, shell::kBlockingFailedCommon, {&task}, [&, sender = std::move(channel.sender)]() mutable {
        return phase3_blocking(items, key_text, staging_session, std::move(sender));
      }));
  return shell::null_reply();
}

}  // namespace

void register_phase3_commands(shell::CommandTable& table) {
  table.add_async("migrate_phase3_batch", migrate_phase3_batch);
}

}  // namespace quillmar::batch
