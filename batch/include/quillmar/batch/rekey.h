#pragma once
// batch_rekey_files: the resource files of a preservation session's staging copy
// re-encrypted from the source notebook's key to the destination's, each written as a
// version-4 chunk file inside the staging folder, on the two-thread batch pool. Every
// run that passes its checks marks the staging copy written before and after its pool.
// A destination whose path below the staging folder passes through a symbolic link is
// refused like one outside it ("rekey_dest_outside_staging"), and each file is written in
// its folder as opened below the staging folder, so that a link swapped in later is never
// followed either. The session and staging checks are shared with batch_encrypt_files,
// whose writes into a session's staging copy are flushed by its final rename.
// Thread safety: the handler runs as a runtime task; registration before the first message.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/preserve/staging_marks.h"
#include "quillmar/shell/command.h"

namespace quillmar::batch {

// Whether `dest` names something strictly inside the folder `staging`: an absolute path
// with "/" as its only separator and no "." or ".." component, whose components begin
// with all of the staging folder's, compared exactly (repeated separators ignored).
bool dest_inside_staging(std::string_view dest, std::string_view staging);
// dest_inside_staging, and reached from the staging folder through no link.
bool dest_confined_to_staging(const std::string& dest, const std::string& staging);

// The preservation session `session_id` as it stands once its state check passes (alive,
// its keys still registered, its source's lease still held); the check's reason otherwise.
Result<preserve::PreserveSession> held_preserve_session(const std::string& session_id, keys::NotebookKeyIndex& index,
                                                        db::NoteDbPool& pool);

// Marks the staging copy written once more when it ends, also while a failure unwinds.
class StagingWriteGuard final {
 public:
  explicit StagingWriteGuard(std::string session_id) : session_id_(std::move(session_id)) {}
  ~StagingWriteGuard() { (void)preserve::mark_staging_written(session_id_); }
  StagingWriteGuard(const StagingWriteGuard&) = delete;
  StagingWriteGuard& operator=(const StagingWriteGuard&) = delete;

 private:
  std::string session_id_;
};

// Writes left to the final rename's flush: the session must hold, write an encrypted
// destination under `notebook_id`'s key and have a staging copy that every one of `dests`
// lies inside, reached through no link ("staging_write_session_invalid",
// "staging_write_outside_staging" otherwise).
Status check_writes_into_staging(const std::string& session_id, const std::optional<std::string>& notebook_id,
                                 const std::vector<std::string>& dests, keys::NotebookKeyIndex& index,
                                 db::NoteDbPool& pool);

void register_rekey_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
