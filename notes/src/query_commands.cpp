/*
 * Answers the read-side note commands. Each handler takes its arguments out of the invocation and
 * then runs one query as a step on a read connection of the notebook that notebookPath names.
 * Simple queries are wrapped by two templates, and the rest have handlers of their own. The
 * keyword search also brings in further connections and jobs on the blocking pool, so that several
 * readers can share one scan. The register function at the end ties the command names to the
 * handlers.
 */
#include <algorithm>
#include <thread>

#include "quillmar/db/command_support.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/notes/commands.h"
#include "quillmar/notes/note_queries.h"
#include "quillmar/notes/note_search.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar::notes {
namespace {

using shell::Invocation;
using shell::Reply;

// The note queries run on a reader; a step that throws answers the hand-off text.
constexpr db::ConnectionStep kReader{db::Access::kRead, {"blocking read task failed: "}};

// A read command with `notebookPath` and `noteId`.
template <class Query>
shell::Handler by_note_id(Query query) {
  // The handler keeps its own copy of the query, but the step borrows query and note_id from this
  // frame, so connection_reply must not return before the step is over.
  return [query](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
    QM_ARG(std::string, note_id, inv, "noteId");
    return db::connection_reply(inv, kReader, notebook_path, [&](db::Connection& c) { return query(c, note_id); });
  };
}

// A read command with `notebookPath` only.
template <class Query>
shell::Handler by_path(Query query) {
  return [query](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
    return db::connection_reply(inv, kReader, notebook_path, [&](db::Connection& c) { return query(c); });
  };
}

// An absent limit, offset, orderBy or ids is handed to the query as absent; only deriveThumbnails
// gets its default here.
Reply load_all_meta(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  AllMetaQuery q;
  QM_ASSIGN_OR_RETURN(q.limit, inv.optional_arg<std::int64_t>("limit"));
  QM_ASSIGN_OR_RETURN(q.offset, inv.optional_arg<std::int64_t>("offset"));
  QM_OPT_ARG(bool, derive_thumbnails, inv, "deriveThumbnails");
  QM_ASSIGN_OR_RETURN(q.order_by, inv.optional_arg<std::string>("orderBy"));
  QM_ASSIGN_OR_RETURN(q.ids, inv.optional_arg<std::vector<std::string>>("ids"));
  // The reply text is written row by row on the reader: a whole notebook's record list
  // would cost as much memory again as the text, and its fresh pages as much time.
  std::optional<std::string> thumbnails_from;
  // A missing flag counts as true. The query learns of the choice only through this optional: a
  // path means derive, no path means do not.
  if (derive_thumbnails.value_or(true)) thumbnails_from = notebook_path;
  // The query already yields the finished reply text, so it is returned as it stands.
  return db::run_on_connection(inv, kReader, notebook_path,
                               [&](db::Connection& c) { return query_all_meta_text(c, q, thumbnails_from); });
}

Reply count_notes(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");  // accepted, not used
  (void)notebook_id;
  return db::connection_reply(inv, kReader, notebook_path, [](db::Connection& c) { return count_live_notes(c); });
}

Reply count_in_shard(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::int64_t, shard_num, inv, "shardNum");
  return db::connection_reply(inv, kReader, notebook_path,
                              [&](db::Connection& c) { return count_live_notes_in_shard(c, shard_num); });
}

Reply search_note_ids_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, keyword, inv, "keyword");
  // The scan is split with the entry's other reader, when it is free, and with query-only
  // connections of its own up to half the machine's cores (at most four in all).
  auto& pool = inv.state<db::NoteDbPool>();
  auto& runtime = inv.app().runtime();
  ScanHelpers helpers;
  // The count leaves out the connection this command itself runs on. With 16 hardware threads,
  // half is 8, held to 4, so 3 helpers; with 6 it is 3, so 2 helpers. An unknown thread count is
  // reported as 0 and gives 2, so 1 helper. The count is never 0, so search_note_ids tries the
  // split on each call.
  helpers.count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4) - 1;
  helpers.spawn = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };
  // Each job takes a copy of this function and may start after the reply has gone out. The path is
  // therefore captured by value, and the pool, held by reference, must outlive the jobs.
  helpers.lend = [&pool, notebook_path](const std::function<void(db::Connection&)>& use) {
    if (db::with_spare_reader(pool, notebook_path, use)) return true;
    auto own = db::open_helper_reader(pool, notebook_path);
    // Having no connection to lend is not an error: ranges are claimed, not assigned, so the other
    // readers take what this helper would have scanned.
    if (!own) return false;
    use(*own);
    return true;
  };
  return db::connection_reply(inv, kReader, notebook_path,
                              [&](db::Connection& c) { return search_note_ids(c, keyword, helpers); });
}

Reply find_notes_with_any_folio_id(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::vector<std::string>, folio_ids, inv, "folioIds");
  // No note can match an empty list, so the empty JSON array is answered without taking a
  // connection.
  if (folio_ids.empty()) return std::string("[]");
  return db::connection_reply(inv, kReader, notebook_path,
                              [&](db::Connection& c) { return query_notes_with_any_folio_id(c, folio_ids); });
}

}  // namespace

// The by_note_id and by_path calls run once, here, and each makes a handler that holds its query.
void register_note_query_commands(shell::CommandTable& t) {
  t.add_async("notes_db_load_all_meta", load_all_meta);
  t.add_async("notes_db_load_note_meta", by_note_id(query_note_meta));
  t.add_async("notes_db_load_note_content", by_note_id(query_note_content));
  t.add_async("notes_db_load_note_tags", by_note_id(query_note_tags));
  t.add_async("notes_db_load_note_updated_at", by_note_id(query_note_updated_at));
  t.add_async("notes_db_load_note_content_rev", by_note_id(query_note_content_rev));
  t.add_async("notes_db_count_notes", count_notes);
  t.add_async("notes_db_count_in_shard", count_in_shard);
  t.add_async("notes_db_count_null_encrypted_resources", by_path(count_live_notes_without_encrypted_resources));
  t.add_async("notes_db_load_trashed_meta", by_path(query_trashed_meta));
  t.add_async("notes_db_load_trashed_note_ids", by_path(query_trashed_note_ids));
  t.add_async("notes_db_search_note_ids", search_note_ids_command);
  t.add_async("notes_db_load_all_contents", by_path(query_all_contents));
  t.add_async("notes_db_load_null_thumbnail_contents", by_path(query_null_thumbnail_contents));
  t.add_async("notes_db_find_notes_with_any_folio_id", find_notes_with_any_folio_id);
}

}  // namespace quillmar::notes
