/*
 * Connects the diary and note-link commands to their database work. A handler reads its arguments,
 * captures them in a lambda and passes that to `db::connection_reply` with `kLinksRead` or
 * `kLinksWrite`, which picks the reader or the writer of the notebook. The SQL stays in the query
 * and link functions the lambdas call, and their result or error becomes the reply. The handlers
 * share no state, and registration ties them to their command names.
 */
#include "quillmar/links/commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/db/row_mappers.h"
#include "quillmar/links/command_path.h"
#include "quillmar/links/diary_queries.h"
#include "quillmar/links/note_links.h"

namespace quillmar::links {
namespace {

using shell::Invocation;
using shell::Reply;

Reply load_diary_calendar_meta(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  return db::connection_reply(inv, kLinksRead, notebook_path,
                              [](db::Connection& c) { return query_diary_calendar_meta(c); });
}

// Unlike the full load, the answer includes trashed notes with their trash time, so a caller can
// also learn which notes left the calendar.
Reply load_diary_calendar_meta_since(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::int64_t, since_ts, inv, "sinceTs");
  return db::connection_reply(inv, kLinksRead, notebook_path,
                              [since_ts](db::Connection& c) { return query_diary_calendar_meta_since(c, since_ts); });
}

Reply load_diary_day_ids(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, target_date, inv, "targetDate");
  QM_ARG(std::int64_t, day_start_ms, inv, "dayStartMs");
  QM_ARG(std::int64_t, day_end_ms, inv, "dayEndMs");
  // The lambda owns the date and both bounds, so the step does not depend on this handler's locals
  // once it is handed off.
  return db::connection_reply(inv, kLinksRead, notebook_path,
                              [target_date = std::move(target_date), day_start_ms, day_end_ms](db::Connection& c) {
                                return query_diary_day_ids(c, target_date, day_start_ms, day_end_ms);
                              });
}

Reply get_backlinks(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, target_id, inv, "targetId");
  return db::connection_reply(inv, kLinksRead, notebook_path, [target_id = std::move(target_id)](db::Connection& c) {
    return db::list_backlinks(c, target_id);
  });
}

Reply export_note_links(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  return db::connection_reply(inv, kLinksRead, notebook_path, [](db::Connection& c) { return db::list_note_links(c); });
}

// `targetIds` is the complete new set, not an addition. With a→b and a→c stored, sending [c, d]
// for "a" leaves a→c and a→d; an empty list removes all of its outgoing links.
Reply upsert_note_links(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, source_id, inv, "sourceId");
  QM_ARG(std::vector<std::string>, target_ids, inv, "targetIds");
  return db::connection_reply(inv, kLinksWrite, notebook_path,
                              [source_id = std::move(source_id), target_ids = std::move(target_ids)](
                                  db::Connection& c) { return replace_note_links_tx(c, source_id, target_ids); });
}

// Only adds pairs, so unlike the upsert it cannot be used to remove a link.
Reply import_note_links(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::vector<NoteLinkRow>, rows, inv, "rows");
  return db::connection_reply(inv, kLinksWrite, notebook_path,
                              [rows = std::move(rows)](db::Connection& c) { return import_note_links_tx(c, rows); });
}

}  // namespace

// The strings are what callers send, so changing one breaks its callers, while a handler can be
// renamed freely.
void register_links_commands(shell::CommandTable& table) {
  table.add_async("notes_db_load_diary_calendar_meta", load_diary_calendar_meta);
  table.add_async("notes_db_load_diary_calendar_meta_since", load_diary_calendar_meta_since);
  table.add_async("notes_db_load_diary_day_ids", load_diary_day_ids);
  table.add_async("notes_db_get_backlinks", get_backlinks);
  table.add_async("notes_db_export_note_links", export_note_links);
  table.add_async("notes_db_upsert_note_links", upsert_note_links);
  table.add_async("notes_db_import_note_links", import_note_links);
}

}  // namespace quillmar::links
