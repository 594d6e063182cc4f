#pragma once
// The resource reading commands of the interface: read_resource_v2_header and
// open_image_in_default_viewer (synchronous, on the thread that delivers messages),
// decrypt_resource_v2, decrypt_resource_to_file and save_resource_vcache (synchronous for
// their window, their work on the blocking pool so that no other window waits for a large
// one), and
// load_resource_vcache and sweep_orphan_vcache (tasks on the runtime, their file work on the
// blocking pool).
// Thread safety: registration before the first message.
#include <string_view>

#include "quillmar/shell/command.h"

namespace quillmar::resources {

// The text that opens the error of a vcache job that failed as a whole.
inline constexpr std::string_view kVcacheJobFailed = "spawn_blocking失敗: ";

void register_resource_read_commands(shell::CommandTable& table);

}  // namespace quillmar::resources
