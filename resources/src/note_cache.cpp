/*
 * Reads batches of note cache files and writes single ones, behind two shell commands. A read
 * resolves the notebook's key once and then opens each file with it, or as plain JSON when the
 * notebook has no key; a file that cannot be opened yields no content instead of failing the
 * batch. A write checks the path, then rewrites the file in place or creates it, and answers with
 * a word for what happened.
 */
#include "quillmar/resources/note_cache.h"

#include <cerrno>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/notes/write_cache.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#include "quillmar/records/record.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::resources {
namespace {

using shell::Invocation;
using shell::Reply;

Status write_failed(const std::string& what) { return Status::Error("note_cache_write_failed: " + what); }

// Truncates and rewrites an existing file. None when there is no file to open.
std::optional<Status> rewrite_existing(const std::string& path, const std::string& text) {
  auto file = os::File::open(path, os::File::Access::kWrite);
  if (!file.ok()) {
    // A missing file is no error here: the empty result tells note_cache_write_file to create it.
    if (os::is_not_found(file.error())) return std::nullopt;
    return write_failed(os::error_text(file.error()));
  }
  // Truncating first keeps the tail of a longer old text from surviving: 10 bytes written over 50
  // would otherwise leave 40 old ones.
  if (int err = file->truncate(0); err != 0) return write_failed(os::error_text(err));
  if (int err = file->write_at(0, text.data(), text.size()); err != 0) return write_failed(os::error_text(err));
  return Status::Ok();
}

// `content` of a plain cache text when it is a JSON string.
std::optional<std::string> content_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto it = value->find("content");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> read_one(const std::string& path, const std::optional<crypto::SecretBytes>& key) {
  // The JSON reader refuses text that is not UTF-8, so no separate check is needed.
  auto text = os::read_file(path);
  if (!text.ok()) return std::nullopt;
  // The key alone decides the format. With one, the file must be an encrypted blob, and a plain
  // file is not accepted as a fallback.
  if (!key) return content_of(*text);
  auto blob = crypto::parse_encrypted_blob_json(*text);
  if (!blob.ok()) return std::nullopt;
  auto plain = crypto::decrypt_blob(*blob, *key);
  if (!plain.ok()) return std::nullopt;
  return content_of(crypto::as_text(plain->view()));
}

Reply batch_read_note_cache(Invocation& inv) {
  QM_PATH_ARG(std::vector<std::string>, paths, inv, "cachePaths");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  NotebookKeyStates states{inv.state<keys::NotebookKeyIndex>(), inv.state<keys::MasterKeyBytesCache>()};
  std::optional<crypto::SecretBytes> key;
  auto found = resolve_notebook_key_bytes(states, notebook_id, KeyBytesSource::kCache);
  if (found.ok()) {
    key = std::move(*found);
  } else if (found.status().code() == StatusCode::kInvalidArgument) {
    // The empty key still counts as set, so read_one takes the encrypted path; left unset, the
    // files would be read as plain text.
    key.emplace();  // a key text that does not decode: every file fails to open
  } else if (!found.status().IsNotFound()) {
    return found.take_status();  // a poisoned key lock
  }
  // An id without a key arrives here with `key` unset, which selects plain reading.
  return json::to_text(read_note_cache_files(paths, key));
}

Reply note_cache_write(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_ARG(std::string, text, inv, "text");
  QM_ARG(bool, create_only, inv, "createOnly");
  // The job borrows the arguments by reference, so they have to outlive it.
  auto r = inv.app().runtime().blocking_job("spawn_blocking error: ",
                                            [&] { return note_cache_write_file(path, text, create_only); });
  if (!r.ok()) return r.take_status();
  return json::dump(Json(*r));
}

}  // namespace

// Answers "written" for a rewritten file, "created" for a new one and "exists" when `create_only`
// meets a file, which is then left untouched. The path is checked before anything is opened.
Result<std::string> note_cache_write_file(const std::string& path, const std::string& text, bool create_only) {
  QM_TRY(notes::note_cache_path(path).status());
  if (!create_only) {
    if (auto done = rewrite_existing(path, text)) {
      if (!done->ok()) return *done;
      return std::string("written");
    }
  }
  Status created = notes::write_file_with_ignore_mark(path, text);
  if (created.ok()) return std::string("created");
  // Only an existing file is an expected refusal; other failures end the call.
  if (created.code() != StatusCode::kAlreadyExists) return write_failed(created.message());
  if (create_only) return std::string("exists");
  // Another writer created the file after the first attempt found none.
  auto done = rewrite_existing(path, text);
  // The file was there for the create and gone again for this rewrite. That is reported as not
  // found rather than tried once more.
  if (!done) return write_failed(os::error_text(ENOENT));
  if (!done->ok()) return *done;
  return std::string("written");
}

std::vector<records::NoteCacheReadResult> read_note_cache_files(const std::vector<std::string>& paths,
                                                                const std::optional<crypto::SecretBytes>& key) {
  std::vector<records::NoteCacheReadResult> out;
  out.reserve(paths.size());
  // Adds one result per path, failed or not, so results line up with `paths` by index.
  for (const auto& path : paths) out.push_back({path, read_one(path, key), std::nullopt});
  return out;
}

void register_note_cache_commands(shell::CommandTable& table) {
  table.add_sync("batch_read_note_cache", batch_read_note_cache);
  table.add_async("note_cache_write", note_cache_write);
}

}  // namespace quillmar::resources
