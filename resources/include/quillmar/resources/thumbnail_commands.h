#pragma once
// The file import and thumbnail commands of the interface: encrypt_file_to_v2,
// generate_plain_thumbnail, generate_encrypted_thumbnail and
// generate_encrypted_thumbnail_from_encrypted (tasks whose file work runs on the blocking
// pool; a job that fails as a whole answers "spawn_blocking失敗: {what}"), and the
// synchronous cancel_thumbnail_generation and reset_thumbnail_cancel, which raise and lower
// the shared ThumbnailCancelState.
// Thread safety: registration before the first message.
#include <string_view>

#include "quillmar/shell/command.h"

namespace quillmar::resources {

// Tests arm it to make the blocking job of any of the four tasks fail as a crashed task would.
inline constexpr std::string_view kThumbnailJobFault = "resources.thumbnail_job";

void register_thumbnail_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
