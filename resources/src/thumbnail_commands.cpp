/*
 * Connects the encryption and thumbnail commands to the jobs that do the work. The handlers read
 * their arguments and resolve any key first, then run the job through a blocking reply, so a
 * missing key fails before a job starts. One cancel flag in the app's state is shared by the
 * commands: two of them raise and lower it, and the thumbnail command for encrypted sources obeys
 * it.
 */
#include "quillmar/resources/thumbnail_commands.h"

#include "quillmar/resources/encryption_commands.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/resource_encryption.h"
#include "quillmar/resources/resource_state.h"
#include "quillmar/resources/thumbnail_jobs.h"
#include "quillmar/shell/command_support.h"

namespace quillmar::resources {

namespace {

using shell::Invocation;
using shell::Reply;

// A thumbnail or encryption job that throws answers the hand-off failure text.
constexpr shell::StepFailure kJobFailed{.text = kNoteReadsJobFailed, .fault = kThumbnailJobFault};

Reply encrypt_file_to_v2(Invocation& inv) {
  QM_PATH_ARG(std::string, source, inv, "sourcePath");
  QM_PATH_ARG(std::string, dest, inv, "destPath");
  QM_ARG(std::string, mime, inv, "mimeType");
  QM_ARG(std::string, original_name, inv, "originalName");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  // The key text is moved into the job, which therefore can run only once. The paths are captured
  // by reference and must stay alive until the job ends.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key_text,
                      resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  return shell::blocking_reply(
      inv, kJobFailed, [&]() { return encrypt_file_job(std::move(key_text), source, dest, mime, original_name); });
}

// The only thumbnail command here without a key; it hands the job the notebook's root folder
// instead.
Reply generate_plain_thumbnail(Invocation& inv) {
  QM_PATH_ARG(std::string, source, inv, "sourcePath");
  QM_PATH_ARG(std::string, dest, inv, "destPath");
  QM_ARG(std::uint32_t, max_size, inv, "maxSize");
  QM_PATH_ARG(std::string, root, inv, "notebookRoot");
  return shell::blocking_reply(inv, kJobFailed, [&]() { return plain_thumbnail_job(source, dest, max_size, root); });
}

Reply generate_encrypted_thumbnail(Invocation& inv) {
  QM_PATH_ARG(std::string, source, inv, "sourcePath");
  QM_PATH_ARG(std::string, dest, inv, "destPath");
  QM_ARG(std::uint32_t, max_size, inv, "maxSize");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  // The job receives the key as text, while the command below decodes it to bytes before handing
  // it over.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key_text,
                      resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  return shell::blocking_reply(inv, kJobFailed,
                               [&]() { return encrypted_thumbnail_job(std::move(key_text), source, dest, max_size); });
}

Reply generate_encrypted_thumbnail_from_encrypted(Invocation& inv) {
  QM_PATH_ARG(std::string, source, inv, "encSourcePath");
  QM_PATH_ARG(std::string, dest, inv, "destPath");
  QM_ARG(std::uint32_t, max_size, inv, "maxSize");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  const ThumbnailCancelState& cancel = inv.state<ThumbnailCancelState>();
  // Tested before any key work, so requests that arrive after a cancel end at once. The job gets
  // the flag by reference and can notice a cancel raised while it runs.
  if (cancel.cancel.load()) return Status::Cancelled(std::string(kThumbnailCancelled));
  // The inner function limits the life of the key text: it is destroyed as soon as the bytes are
  // decoded, and only those go on to the job.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, [&]() -> Result<crypto::SecretBytes> {
    QM_ASSIGN_OR_RETURN(crypto::SecretBytes text,
                        resolve_notebook_key_text(inv.state<keys::NotebookKeyIndex>(), notebook_id));
    return decode_notebook_key_text(text);
  }());
  return shell::blocking_reply(inv, kJobFailed, [&]() {
    return encrypted_thumbnail_from_encrypted_job(source, std::move(key), dest, cancel, max_size);
  });
}

// The previous value is dropped, so raising or lowering the flag twice has the same effect as
// once.
Reply set_cancel(Invocation& inv, bool value) {
  inv.state<ThumbnailCancelState>().cancel.exchange(value);
  return shell::null_reply();
}

}  // namespace

// The cancel flag stays raised until the reset command lowers it; until then, new thumbnail
// requests for encrypted sources are answered as cancelled. Both flag commands are plain sync
// because they only store a value, while the commands that run jobs are async.
void register_thumbnail_commands(shell::CommandTable& table) {
  table.add_async("encrypt_file_to_v2", encrypt_file_to_v2);
  table.add_async("generate_plain_thumbnail", generate_plain_thumbnail);
  table.add_async("generate_encrypted_thumbnail", generate_encrypted_thumbnail);
  table.add_async("generate_encrypted_thumbnail_from_encrypted", generate_encrypted_thumbnail_from_encrypted);
  table.add_sync("cancel_thumbnail_generation", [](Invocation& inv) { return set_cancel(inv, true); });
  table.add_sync("reset_thumbnail_cancel", [](Invocation& inv) { return set_cancel(inv, false); });
}

}  // namespace quillmar::resources
