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

const std::optional<std::string>& text_of(const records::EncryptedNoteReadResult& item) { return item.plaintext; }
const std::optional<std::string>& text_of(const records::PlainNoteReadResult& item) { return item.content; }

// The reply is sized from its texts before it is written: it can hold every note of a
// notebook, and growing it step by step would copy it over and over.
template <class Item>
Reply items_reply(const std::vector<Item>& items) {
  constexpr std::size_t kKeysAndQuotes = 48;
  std::size_t size = 2;
  auto length = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  for (const auto& item : items) size += kKeysAndQuotes + item.note_path.size() + length(text_of(item)) + length(item.error);
  std::string out;
  out.reserve(size + size / 8);
  json::Codec<std::vector<Item>>::write(out, items);
  return out;
}

// Runs a batch job on the blocking pool; a job that fails as a whole answers an item per
// path carrying the failure.
template <class Item, class Job>
Reply run_note_reads(Invocation& inv, const std::vector<std::string>& paths, Job&& job) {
  auto items = inv.app().runtime().blocking_job([](const std::string& what) { return Status::Error(what); },
                                                [&]() -> Result<std::vector<Item>> {
                                                  if (Status injected = os::fault_point(kNoteReadsJobFault);
                                                      !injected.ok()) {
                                                    throw std::runtime_error(injected.message());
                                                  }
                                                  return job();
                                                });
  if (!items.ok()) {
    return items_reply(fail_note_reads<Item>(paths, std::string(kNoteReadsJobFailed) + items.status().message()));
  }
  return items_reply(*items);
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
  // The job owns the key from here on and wipes it when its last file is done.
  return run_note_reads<Item>(inv, paths, [&paths, key = std::move(*key)]() mutable {
    return read_encrypted_note_files(paths, std::move(key));
  });
}

Reply batch_read_plain_notes(Invocation& inv) {
  using Item = records::PlainNoteReadResult;
  QM_PATH_ARG(std::vector<std::string>, paths, inv, "notePaths");
  return run_note_reads<Item>(inv, paths, [&paths] { return read_plain_note_files(paths); });
}

}  // namespace

void register_encryption_commands(shell::CommandTable& table) {
  table.add_sync("encrypt_note_data", encrypt_note_data);
  table.add_sync("encrypt_resource_to_v2", encrypt_resource_to_v2);
  table.add_async("decrypt_note_data", decrypt_note_data);
  table.add_async("decrypt_mirror_data", decrypt_mirror_data);
  table.add_async("batch_read_encrypted_notes", batch_read_encrypted_notes);
  table.add_async("batch_read_plain_notes", batch_read_plain_notes);
}

}  // namespace quillmar::resources
