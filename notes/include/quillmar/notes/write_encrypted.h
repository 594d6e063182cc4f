#pragma once
// The encrypted bulk insert of notes: note files of an encrypted notebook are read,
// decrypted with the notebook's key and turned into note rows, spread over a
// data-parallel worker pool; a file that fails becomes an error record instead of a row.
// Only files that lie inside the notebook folder are read (canonical paths compared by
// whole components), so a caller cannot make the program decrypt files elsewhere.
// Thread safety: ParallelPool may be shared by any threads; the other functions are pure
// apart from reading the files and the process clock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/shell/parallel_pool.h"

namespace quillmar::notes {

using ParallelPool = shell::ParallelPool;

// The process-wide pool: one worker per logical processor, created on first use.
ParallelPool& data_parallel_pool();

// A note time in Unix milliseconds. RFC 3339 texts are read with their offset; a text the
// RFC 3339 reader refuses is read from the fixed positions of "YYYY-MM-DDTHH:MM:SS.mmm"
// as UTC, and one that has no number there either gives the current time.
std::int64_t note_time_ms(std::string_view text);

// The row that a decrypted note file becomes, without a preview.
records::NoteRow encrypted_note_row(records::EncryptedNoteData data);

struct DecodedNoteFiles {
  // In the order of the paths, each with the preview derived from its content (on the
  // workers, so the insert that follows does no HTML work under the writer lock).
  std::vector<records::NoteRow> rows;
  std::vector<records::BulkInsertError> errors;  // in the order of the paths
};
// Reads every path once on `pool`. A path whose canonical form is not inside the
// canonical notebook folder is refused with a "read" error; so is a path that does not
// resolve. Each refused or failed file is logged on stderr.
DecodedNoteFiles read_encrypted_note_files(const std::vector<std::string>& paths, const std::string& notebook_path,
                                           crypto::ByteView key, ParallelPool& pool);

}  // namespace quillmar::notes
