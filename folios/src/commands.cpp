/*
 * Turns named shell commands into statements on a notebook's SQLite database. Each handler decodes
 * the notebook path and its other arguments from the invocation, then passes a lambda to
 * db::connection_reply, which is told whether the step reads or writes. The SQL itself sits in the
 * folio, facet and custom order statement functions, and what they return becomes the reply.
 * Handlers keep no state between calls; register_folio_commands ties them to their command names.
 */
#include "quillmar/folios/commands.h"

#include "quillmar/db/command_support.h"
#include "quillmar/folios/custom_order_statements.h"
#include "quillmar/folios/facet_statements.h"
#include "quillmar/folios/folio_statements.h"
#include "quillmar/folios/timestamp.h"

namespace quillmar::folios {
namespace {

using shell::Invocation;
using shell::Reply;

// The folio commands' steps; one that ends by an exception answers the hand-off text.
constexpr shell::StepFailure kHandOffFailed{"blocking task failed: "};
// Pick kRead only for steps that leave the database unchanged; a step that changes rows needs
// kWrite. Both share one failure prefix.
constexpr db::ConnectionStep kRead{db::Access::kRead, kHandOffFailed};
constexpr db::ConnectionStep kWrite{db::Access::kWrite, kHandOffFailed};

// ---- Folio rows ----

Reply load_folios(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  return db::connection_reply(inv, kRead, path, [](db::Connection& c) { return query_folios(c); });
}

// The statement is a template parameter, so each instantiation is a plain function that the
// command table can hold. The two in use differ on conflict: upsert_folio_row leaves the stored
// view mode, sort mode and trash time alone, the other overwrites them.
template <Status (*Upsert)(db::Connection&, const records::FolioRow&)>
Reply upsert_folio(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(records::FolioRow, row, inv, "row");
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) { return Upsert(c, row); });
}

// Replaces the whole set of values at once: an optional argument without a value is written as
// NULL and does not mean "keep the old one". The updated_at stamp comes from the caller here, not
// from the clock. Use update_folio_value_columns to change single columns.
Reply update_folio_values(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, folio_id, inv, "folioId");
  FolioValues v;
  QM_ASSIGN_OR_RETURN(v.name, inv.arg<std::string>("name"));
  QM_ASSIGN_OR_RETURN(v.parent_id, inv.optional_arg<std::string>("parentId"));
  QM_ASSIGN_OR_RETURN(v.emoji, inv.optional_arg<std::string>("emoji"));
  QM_ASSIGN_OR_RETURN(v.color, inv.optional_arg<std::string>("color"));
  QM_ASSIGN_OR_RETURN(v.sort_order, inv.arg<std::int64_t>("sortOrder"));
  QM_ASSIGN_OR_RETURN(v.encrypted_name_nonce, inv.optional_arg<std::string>("encryptedNameNonce"));
  QM_ASSIGN_OR_RETURN(v.encrypted_name_ciphertext, inv.optional_arg<std::string>("encryptedNameCiphertext"));
  QM_ASSIGN_OR_RETURN(v.encrypted_emoji_nonce, inv.optional_arg<std::string>("encryptedEmojiNonce"));
  QM_ASSIGN_OR_RETURN(v.encrypted_emoji_ciphertext, inv.optional_arg<std::string>("encryptedEmojiCiphertext"));
  QM_ASSIGN_OR_RETURN(v.updated_at, inv.arg<std::string>("updatedAt"));
  QM_ASSIGN_OR_RETURN(v.trashed_at, inv.optional_arg<std::int64_t>("trashedAt"));
  return db::connection_reply(inv, kWrite, path,
                              [&](db::Connection& c) { return update_folio_values_sql(c, folio_id, v); });
}

// Changes just the columns listed in `updates`. Each item is checked and converted before a
// connection is asked for, so one bad column name or value ends the command with nothing written.
// No stamp is added, and updated_at is not among the columns a caller may list.
Reply update_folio_value_columns(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, folio_id, inv, "folioId");
  QM_ARG(std::vector<records::FolioColumnUpdate>, updates, inv, "updates");
  // With no assignments the SET clause would be empty, which is not valid SQL, so the zero count
  // is answered here.
  if (updates.empty()) return std::string("0");
  std::vector<ColumnAssignment> assignments;
  for (const auto& item : updates) {
    QM_ASSIGN_OR_RETURN(auto a, folio_column_assignment(item));
    assignments.push_back(std::move(a));
  }
  return db::connection_reply(
      inv, kWrite, path, [&](db::Connection& c) { return update_folio_value_columns_sql(c, assignments, folio_id); });
}

// ---- Presentation, order and trash: the stamp is read once the writer is held, so the
// last write to reach the database also carries the latest stamp. ----

Reply update_folio_pinned(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, folio_id, inv, "folioId");
  QM_OPT_ARG(std::string, pinned, inv, "pinnedNoteIdsJson");
  // Left out, this counts as true in update_folio_pinned_sql; only an explicit false keeps
  // updated_at as it was.
  QM_OPT_ARG(bool, bump, inv, "bumpUpdatedAt");
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) {
    return update_folio_pinned_sql(c, folio_id, pinned, bump, now_utc_iso_millis());
  });
}

// Without a folioId the modes are saved as the notebook's defaults in the meta table instead of on
// a folio.
Reply update_folio_view_settings(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_OPT_ARG(std::string, folio_id, inv, "folioId");
  QM_OPT_ARG(std::string, view_mode, inv, "viewMode");
  QM_OPT_ARG(std::string, sort_mode, inv, "sortMode");
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) {
    return update_folio_view_settings_sql(c, folio_id, view_mode, sort_mode, now_utc_iso_millis());
  });
}

// The place of an id in `orderedIds` becomes its sort_order. The reply holds the ids whose stored
// order really changed, so it can be shorter than the input.
Reply reorder_folios(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<std::string>, ids, inv, "orderedIds");
  // Same answer as a reorder that changed nothing, given without taking the writer.
  if (ids.empty()) return std::string("[]");
  return db::connection_reply(inv, kWrite, path,
                              [&](db::Connection& c) { return reorder_folios_tx(c, ids, now_utc_iso_millis()); });
}

// A trashedAt value moves the folio to the trash and a missing one restores it. The reply counts
// changed rows: 0 when the folio is unknown or already in the wanted state.
Reply set_folio_trashed_at(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, id, inv, "id");
  QM_OPT_ARG(std::int64_t, trashed_at, inv, "trashedAt");
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) {
    return set_folio_trashed_at_sql(c, id, trashed_at, now_utc_iso_millis());
  });
}

// Replies with the ids of the folios removed, root first, or with an empty list if the root is
// unknown or not in the trash.
Reply purge_trashed_folio(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, root_id, inv, "rootId");
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) { return purge_trashed_folio_tx(c, root_id); });
}

// A write of a list of ids that answers null at once for an empty list.
template <Status (*Delete)(db::Connection&, const std::vector<std::string>&)>
Reply delete_ids(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<std::string>, ids, inv, "ids");
  if (ids.empty()) return shell::null_reply();
  return db::connection_reply(inv, kWrite, path, [&](db::Connection& c) { return Delete(c, ids); });
}

// ---- Facet definitions ----

Reply load_facet_definitions(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  return db::connection_reply(inv, kRead, path, [](db::Connection& c) { return query_facet_definitions(c); });
}

// For an id that exists already, the created_at in `row` is ignored and the stored one stays.
Reply upsert_facet_definition(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(records::FacetDefinitionRow, row, inv, "row");
  return db::connection_reply(inv, kWrite, path,
                              [&](db::Connection& c) { return upsert_facet_definition_sql(c, row); });
}

// ---- Custom order ----

// A command with `notebookPath` and one text argument, its step run as `how` says.
template <class Statement>
shell::Handler by_text(db::ConnectionStep how, const char* key, Statement statement) {
  // The handler outlives this call, so it captures by value. For `key` that copies the pointer and
  // not the characters: pass a string literal or other text that lives as long as the command
  // table.
  return [how, key, statement](Invocation& inv) -> Reply {
    QM_PATH_ARG(std::string, path, inv, "notebookPath");
    QM_ARG(std::string, text, inv, key);
    // Captures locals by reference, as the other handlers' steps do, so the step must have
    // finished by the time the handler returns.
    return db::connection_reply(inv, how, path, [&](db::Connection& c) { return statement(c, text); });
  };
}

// An empty noteIds list is not cut short as in reorder_folios: it still reaches the database and
// clears the scope.
Reply save_custom_order(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, scope, inv, "scope");
  QM_ARG(std::vector<std::string>, note_ids, inv, "noteIds");
  return db::connection_reply(inv, kWrite, path,
                              [&](db::Connection& c) { return save_custom_order_tx(c, scope, note_ids); });
}

Reply load_custom_order_ranks(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, scope, inv, "scope");
  // Refuses a wrong scope before a connection is asked for. query_custom_order_ranks repeats the
  // check for callers that come to it directly.
  QM_TRY(check_backlink_scope(scope));
  return db::connection_reply(inv, kRead, path, [&](db::Connection& c) { return query_custom_order_ranks(c, scope); });
}

}  // namespace

// The names are what callers send, so changing one breaks them.
void register_folio_commands(shell::CommandTable& t) {
  t.add_async("notes_db_load_folios", load_folios);
  t.add_async("notes_db_upsert_folio", upsert_folio<upsert_folio_row>);
  t.add_async("notes_db_upsert_folio_preserving_trash_state", upsert_folio<upsert_folio_row_with_trash_state>);
  t.add_async("notes_db_update_folio_values", update_folio_values);
  t.add_async("notes_db_update_folio_value_columns", update_folio_value_columns);
  t.add_async("notes_db_update_folio_pinned", update_folio_pinned);
  t.add_async("notes_db_update_folio_view_settings", update_folio_view_settings);
  t.add_async("notes_db_reorder_folios", reorder_folios);
  t.add_async("notes_db_set_folio_trashed_at", set_folio_trashed_at);
  t.add_async("notes_db_purge_trashed_folio", purge_trashed_folio);
  t.add_async("notes_db_delete_folios", delete_ids<delete_folios_tx>);
  t.add_async("notes_db_load_facet_definitions", load_facet_definitions);
  t.add_async("notes_db_upsert_facet_definition", upsert_facet_definition);
  t.add_async("notes_db_delete_facet_definitions", delete_ids<delete_facet_definitions_tx>);
  // The key names the one text argument: this command reads `scope` and hands its text to
  // query_custom_order on a read connection.
  t.add_async("notes_db_load_custom_order", by_text(kRead, "scope", query_custom_order));
  t.add_async("notes_db_save_custom_order", save_custom_order);
  // Takes a note id and no scope, so the note leaves every custom order it is in.
  t.add_async("notes_db_delete_custom_order_entry", by_text(kWrite, "noteId", delete_custom_order_entry_sql));
  t.add_async("notes_db_delete_custom_order_scope", by_text(kWrite, "scope", delete_custom_order_scope_sql));
  t.add_async("notes_db_list_custom_order_scopes", by_text(kRead, "prefix", query_custom_order_scopes));
  t.add_async("notes_db_load_custom_order_ranks", load_custom_order_ranks);
}

}  // namespace quillmar::folios
