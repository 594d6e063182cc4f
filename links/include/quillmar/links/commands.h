#pragma once
// The diary calendar and note-link commands (all asynchronous, all on the notes-database
// command path): notes_db_load_diary_calendar_meta, notes_db_load_diary_calendar_meta_since,
// notes_db_load_diary_day_ids, notes_db_get_backlinks, notes_db_export_note_links,
// notes_db_upsert_note_links, notes_db_import_note_links.
// Thread safety: registration before the first message.
#include "quillmar/shell/command.h"

namespace quillmar::links {

void register_links_commands(shell::CommandTable& table);

}  // namespace quillmar::links
