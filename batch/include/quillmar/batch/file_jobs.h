#pragma once
// The batch file commands: batch_encrypt_files (plain files to chunk files of an unlocked
// notebook, on the two-thread pool, then their JPEG thumbnails one by one) and
// batch_copy_files (plain files copied one after another, never over an existing file; a
// copy shows under its name only once it is whole and flushed).
// Both clear the shared cancel flag as they start work and read it before every item.
// Every destination (and thumbnail) is written in its folder as opened below the folder it
// is confined to, its notebook's root (confined_dest.h): a destination whose path below it
// passes through a symbolic link is refused, and no write follows one.
// Thread safety: the handlers run as runtime tasks; registration before the first message.
#include <string>
#include <string_view>

#include "quillmar/shell/command.h"

namespace quillmar::batch {

void register_file_job_commands(shell::CommandTable& table);

// Where a copy of a file wanted at `dest` may go, in the order tried: `dest` itself, then
// "<stem>_<i><suffix>" beside it for i = 1 to 999 (the suffix being "." and the extension,
// or empty), then "<stem>_<ms><suffix>" with the clock's wall milliseconds. A name whose
// only dot leads ("notes", ".env") is all stem.
std::string free_name_candidate(const std::string& dest, unsigned attempt);
inline constexpr unsigned kFreeNameAttempts = 1001;  // dest, the 999 numbers, the time

// Reached by a copy once its bytes are in its temporary file, before it takes its name.
inline constexpr std::string_view kCopyPublishFaultPoint = "batch.copy_publish";

}  // namespace quillmar::batch
