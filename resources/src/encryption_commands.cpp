#include "quillmar/resources/encryption_commands.h"

#include <stdexcept>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/faults.h"
#include "quillmar/resources/note_data_crypto.h"
#include "quillmar/resources/note_file_reads.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/resource_encryption.h"

namespace quillmar::resources {

namespace {

using shell::Invocation;
using shell::Reply;

NotebookKeyStates key_states(Invocation& inv) {
  return {inv.state<keys::NotebookKeyIndex>(), inv.state<keys::MasterKeyBytesCache>()};
}

// A poisoned key lock fails the command; the other key failures are codes for the items.
bool is_poisoned_lock(const Status& s) { return s.code() == StatusCode::kError; }

// Runs a batch job on the blocking pool. The job writes each item into the reply as soon
// as it is made, while its text is still warm, so no list of every note is held. A job that
// fails as a whole answers an item per path carrying the failure.
template <class Item, class Each>
Reply run_note_reads(Invocation& inv, const std::vector<std::string>& paths, Each&& each) {
  auto reply =
      inv.app().runtime().blocking_job([](const std::string& what) { return Status::Error(what); },
                                       [&]() -> Result<std::string> {
                                         if (Status injected = os::fault_point(kNoteReadsJobFault); !injected.ok()) {
                                           throw std::runtime_error(injected.message());
                                         }
                                         std::string out = "[";
                                         // Room for typical notes up front: pages never written cost nothing, while
                                         // growing a reply of many megabytes step by step copies it again and again.
                                         constexpr std::size_t kTypicalItem = 8192;
                                         out.reserve(paths.size() * kTypicalItem);
                                         each([&out](Item&& item) {
                                           if (out.size() > 1) out += ',';
                                           json::write(out, item);
                                         });
                                         out += ']';
                                         return out;
                                       });
  if (!reply.ok()) {
    return shell::json_reply(fail_note_reads<Item>(paths, std::string(kNoteReadsJobFailed) + reply.status().message()));
  }
  return reply;
}

Reply encrypt_note_data(Invocation& inv) {
  QM_ARG(std::string, plaintext, inv, "plaintext");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(key_states(inv), notebook_id, KeyBytesSource::kDirect));
  QM_ASSIGN_OR_RETURN(crypto::EncryptedBlob blob, crypto::encrypt_blob(crypto::as_bytes(plaintext), key));
  return shell::json_reply(blob);
}

Reply encrypt_resource_to_v2(Invocation& inv) {
  QM_PATH_ARG(std::string, destination, inv, "destPath");
  QM_ARG(std::string, bytes_base64, inv, "bytesBase64");
  QM_ARG(std::string, mime, inv, "mimeType");
  QM_ARG(std::string, original_name, inv, "originalName");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_TRY(encrypt_resource_bytes(key_states(inv), notebook_id, bytes_base64, destination, mime, original_name));
  return shell::null_reply();
}

Reply decrypt_note_data(Invocation& inv) {
  QM_ARG(crypto::EncryptedBlob, blob, inv, "blob");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_ARG(std::string, purpose, inv, "purpose");
  // The key comes first: without one even an unknown purpose answers the key's code.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(key_states(inv), notebook_id, KeyBytesSource::kCache));
  QM_ASSIGN_OR_RETURN(std::string text, decrypt_note_blob(blob, key, notebook_id, purpose));
  return shell::json_reply(text);
}

Reply decrypt_mirror_data(Invocation& inv) {
  QM_ARG(crypto::EncryptedBlob, blob, inv, "blob");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(records::MirrorDecryptResult result, decrypt_mirror_blob(blob, notebook_id, key_states(inv)));
  return shell::json_reply(result);
}

Reply batch_read_encrypted_notes(Invocation& inv) {
  using Item = records::EncryptedNoteReadResult;
  QM_PATH_ARG(std::vector<std::string>, paths, inv, "notePaths");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  auto key = resolve_notebook_key_bytes(key_states(inv), notebook_id, KeyBytesSource::kCache);
  if (!key.ok()) {
    if (is_poisoned_lock(key.status())) return key.take_status();
    return shell::json_reply(fail_note_reads<Item>(paths, key.status().message()));
  }
  // The job owns the key from here on and wipes it when its last file is done. A second
  // blocking thread reads and opens files ahead while the job writes the reply.
  auto& runtime = inv.app().runtime();
  const NoteReadHelper helper = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };
  return run_note_reads<Item>(inv, paths,
                              [&paths, &helper, key = std::move(*key)](const NoteItemSink<Item>& sink) mutable {
                                read_encrypted_note_files(paths, std::move(key), sink, helper);
                              });
}

Reply batch_read_plain_notes(Invocation& inv) {
  using Item = records::PlainNoteReadResult;
  QM_PATH_ARG(std::vector<std::string>, paths, inv, "notePaths");
  return run_note_reads<Item>(inv, paths,
                              [&paths](const NoteItemSink<Item>& sink) { read_plain_note_files(paths, sink); });
}

}  // namespace

void register_encryption_commands(shell::CommandTable& table) {
  table.add_sync_off_loop("encrypt_note_data", encrypt_note_data);
  table.add_sync_off_loop("encrypt_resource_to_v2", encrypt_resource_to_v2);
  table.add_async("decrypt_note_data", decrypt_note_data);
  table.add_async("decrypt_mirror_data", decrypt_mirror_data);
  table.add_async("batch_read_encrypted_notes", batch_read_encrypted_notes);
  table.add_async("batch_read_plain_notes", batch_read_plain_notes);
}

}  // namespace quillmar::resources
