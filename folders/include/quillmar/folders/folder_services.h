#pragma once
// The folder-service commands: folder information (get_free_disk_space, get_folder_size,
// get_folder_mtime, check_path_type), the notes.db watcher (watch_notebook_dir,
// unwatch_notebook_dir, mark_notes_db_written), the listings (scan_data_dir_deep,
// scan_resources_deep, scan_resources_shallow) and the import walk
// (resolve_folder_with_structure, with "folder_scan_progress" every 200 ms).
// Thread safety: registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::folders {

void register_folder_service_commands(shell::CommandTable& table);

}  // namespace quillmar::folders
