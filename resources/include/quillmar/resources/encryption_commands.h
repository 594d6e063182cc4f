#pragma once
// The note-data and resource encryption commands of the interface: encrypt_note_data and
// encrypt_resource_to_v2 (synchronous for their window, their work on the blocking pool so
// that no other window waits for a large one), decrypt_note_data, decrypt_mirror_data,
// batch_read_encrypted_notes and batch_read_plain_notes (tasks on the runtime; the batch
// reads run their files on the blocking pool).
// Thread safety: registration before the first message.
#include <string_view>

#include "quillmar/shell/command.h"

namespace quillmar::resources {

// The text that opens every item of a batch read whose blocking job failed as a whole.
inline constexpr std::string_view kNoteReadsJobFailed = "spawn_blocking失敗: ";
// Tests arm it to make the blocking job of a batch read fail as a crashed task would.
inline constexpr std::string_view kNoteReadsJobFault = "resources.note_reads_job";

void register_encryption_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
