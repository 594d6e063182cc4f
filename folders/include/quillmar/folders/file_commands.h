#pragma once
// The file-system commands of notebook folders: reveal_in_notebook, create_dirs,
// read_optional_text_file, mark_path_dropbox_ignored, set_hidden_attribute,
// delete_resource_folder, repair_plaintext_note_structure (synchronous),
// history_write_with_time, mark_dir_not_content_indexed and rescue_note_write.
// Thread safety: registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::folders {

void register_file_commands(shell::CommandTable& table);

}  // namespace quillmar::folders
