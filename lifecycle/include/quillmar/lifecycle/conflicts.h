#pragma once
// Conflict copies of notes.db that a sync client leaves beside it: reading every note row
// of one copy (read-only and immutable, so nothing is written beside the copy and no log
// is folded into it), and adopting a copy's content into a live note that is still in the
// state the interface based its choice on.
// Thread safety: the scan opens a connection of its own; the adopt runs on the writer
// handed over by the engine's write pattern.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/note_updates.h"

namespace quillmar::lifecycle {

// The marker content that stands for a note whose content could not be recovered.
inline constexpr std::string_view kUnrecoverableContent = "<!--quillmar:unrecoverable-->";

// Errors: "invalid_conflict_filename", "invalid_master_key_format",
// "conflict_db_not_found", "conflict_db_no_notes_table" or the library's message (a wrong
// key or a plain copy read with a key: "file is not a database").
Result<records::ConflictScanResult> scan_conflict_copy(const std::string& notebook_path,
                                                       const std::string& conflict_filename,
                                                       std::optional<std::string_view> key_hex);

struct AdoptRequest {
  std::string note_id;
  std::string title;
  std::string content;
  std::int64_t updated_at = 0;
  std::optional<std::string> encrypted_resources;
  std::optional<std::string> encrypted_resource_folders;
  records::NoteBaseExpect expect;
};
// "written" or "other".
Result<std::string> adopt_conflict_content_if_base(db::Connection& writer, const AdoptRequest& request);

}  // namespace quillmar::lifecycle
