#pragma once
// Opening a notebook's notes.db into the NoteDbPool after the open-time checks and the
// write-ahead-log safety steps, and closing an entry without letting SQLite checkpoint.
// Thread safety: `open_notebook_db` runs on a blocking thread under the notebook lock
// (the caller's); the pool and lease maps are locked only for short sections.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"

namespace quillmar::shell {
class Runtime;
}

namespace quillmar::lifecycle {

struct OpenRequest {
  std::string notebook_path;
  std::optional<crypto::SecretBytes> key_hex;
  std::optional<std::string> recovery_token;
  std::optional<std::string> notebook_id;
  db::NoteDbPool* pool = nullptr;
  keys::NotebookKeyIndex* key_index = nullptr;
  shell::Runtime* runtime = nullptr;  // for the side-file marks and the WAL-base write
  bool under_lease = false;
  bool keyed = false;
  bool allow_create = false;
};

// The future schema version of a read-only open, none for a normal one, or the refusal.
Result<std::optional<std::int32_t>> open_notebook_db(const OpenRequest& request);

// Closes every connection of the entry with checkpoint-on-close switched off; poisoned
// slots are skipped, and the slots are left empty.
void close_pool_entry_no_checkpoint(db::PoolEntry& entry);

bool key_index_has_notebook(const std::optional<std::string>& notebook_id, keys::NotebookKeyIndex& index);

}  // namespace quillmar::lifecycle
