/*
 * Answers the commands that change notes. A handler takes its arguments, makes the checks that
 * need no connection, and hands one step to the notebook's writer connection; the row changes
 * themselves are made by the functions called in that step. The two commands with heavy file work
 * do it in a blocking step of their own first, so that the writer is not held meanwhile. The steps
 * borrow the handler's locals by reference, so a step must be over before its handler returns. The
 * handlers share no changing state among themselves.
 */
#include "quillmar/notes/write_commands.h"

#include "quillmar/crypto/hex.h"
#include "quillmar/db/command_support.h"
#include "quillmar/db/source_checks.h"
#include "quillmar/db/wire_texts.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/notes/write_cache.h"
#include "quillmar/notes/write_encrypted.h"
#include "quillmar/notes/write_fields.h"
#include "quillmar/notes/write_notes.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/records/value_helpers.h"

namespace quillmar::notes {
namespace {

using shell::Invocation;
using shell::Reply;

// Note writes and their file work on the blocking pool; a job that throws answers the
// hand-off text. Every note write takes the one road: the write gate of the pool (lease,
// open entry, writer slot), then the step on the writer connection.
constexpr shell::StepFailure kHandOffFailed{shell::kBlockingFailedCommon};
// The same failure text serves the blocking steps further down, so a throw answers alike whether
// it happens in the file work or on the writer.
constexpr db::ConnectionStep kWriter{db::Access::kWrite, kHandOffFailed};

// The time is passed on as the caller sent it; no range is checked here.
Reply update_created_at(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::int64_t, created_at, inv, "createdAtMs");
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return update_created_at_sql(c, note_id, created_at); });
}

Reply upsert_note(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(records::NoteRow, row, inv, "row");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) { return upsert_note_cmd(c, row); });
}

// Takes the same whole row as upsert_note; the two commands differ only in the function the step
// calls.
Reply upsert_note_if_absent(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(records::NoteRow, row, inv, "row");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) { return insert_note_if_absent(c, row); });
}

// With "rootCheck" the notebook folder must still carry its marker, looked at just before the
// write's transaction, so that the caller need not ask first: a folder taken away (or
// unreadable) is refused with nothing written.
Status notebook_folder_present(const std::string& path) {
  // A look that failed is kept apart from a marker that is missing, because an unreadable folder
  // is not known to be gone. The switch has no default, so a compiler can warn when a value is
  // added, and until it is handled such a value is refused as unverified.
  switch (db::find_notebook_marker(path)) {
    case db::NotebookMarker::kYes:
      return Status::Ok();
    case db::NotebookMarker::kNo:
      return Status::Error(db::kRootNotWritable);
    case db::NotebookMarker::kError:
      break;
  }
  return Status::Error(db::kRootUnverified);
}

Reply save_note_if_base(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(records::NoteRow, row, inv, "row");
  QM_ARG(records::NoteBaseExpect, expect, inv, "expect");
  QM_OPT_ARG(bool, root_check, inv, "rootCheck");
  // The return type is spelled out because the step can end in two ways, with the Status of a
  // failed folder check or with the save's result, and a lambda cannot deduce one type from both.
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) -> Result<records::SaveIfBaseResult> {
    // Checked inside the step and not before it, so that a wait for the writer does not lie
    // between the look and the save. An absent rootCheck counts as false.
    if (root_check.value_or(false)) QM_TRY(notebook_folder_present(path));
    return save_note_if_base_result(c, row, expect);
  });
}

// The whole list goes to the writer as one step, an empty list included.
Reply save_notes_if_base(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<records::NoteSaveIfBase>, saves, inv, "saves");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) { return save_notes_if_base_tx(c, saves); });
}

// updatedAt is the time the row is to get, expectedUpdatedAt the one it must still have. Both are
// 64-bit integers and stand side by side in the call, so swapping them would compile. Absent
// thumbnail arguments are passed on as absent, not as empty text.
Reply update_content_if_unchanged(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::string, content, inv, "content");
  QM_ARG(std::int64_t, updated_at, inv, "updatedAt");
  QM_ARG(std::int64_t, expected, inv, "expectedUpdatedAt");
  QM_OPT_ARG(std::string, thumbnail_src, inv, "thumbnailSrc");
  QM_OPT_ARG(std::string, thumbnail_resource_id, inv, "thumbnailResourceId");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) {
    return update_content_if_unchanged_sql(c, note_id, content, updated_at, expected, thumbnail_src,
                                           thumbnail_resource_id);
  });
}

// The function wants time, shard, then id, which is not the order the arguments are read in. The
// first two are both optional integers, so a swap would go unnoticed by the compiler.
Reply set_note_trashed(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_OPT_ARG(std::int64_t, trashed_at, inv, "trashedAt");
  QM_OPT_ARG(std::int64_t, shard_num, inv, "shardNum");
  return db::connection_reply(
      inv, kWriter, path, [&](db::Connection& c) { return set_note_trashed_sql(c, trashed_at, shard_num, note_id); });
}

Reply delete_note(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) { return delete_note_sql(c, note_id); });
}

Reply delete_trashed_note(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return delete_trashed_note_sql(c, note_id); });
}

Reply update_updated_at(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::int64_t, updated_at, inv, "updatedAtMs");
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return set_updated_at_tx(c, note_id, updated_at); });
}

// The text goes before the id in the call. Both are strings, so the wrong order would compile and
// treat the preview as a note id.
Reply update_preview(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::string, preview, inv, "preview");
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return update_preview_sql(c, preview, note_id); });
}

Reply backfill_empty_previews(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  return db::connection_reply(inv, kWriter, path, [](db::Connection& c) { return backfill_empty_previews_tx(c); });
}

// An absent argument and an empty text are different values here, and the difference is kept as
// far as the statement function. Resources come before folders in the call, both of the same type.
Reply update_encrypted_resources(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_OPT_ARG(std::string, resources, inv, "encryptedResources");
  QM_OPT_ARG(std::string, folders, inv, "encryptedResourceFolders");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) {
    return update_encrypted_resources_sql(c, note_id, resources, folders);
  });
}

// Reads the same arguments as update_encrypted_resources, and the same care with their order
// applies; only the function called differs.
Reply fill_empty_encrypted_resource_columns(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_OPT_ARG(std::string, resources, inv, "encryptedResources");
  QM_OPT_ARG(std::string, folders, inv, "encryptedResourceFolders");
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) {
    return fill_empty_encrypted_resource_columns_sql(c, note_id, resources, folders);
  });
}

// The recovery token goes to connection_reply, beside the step, and not to bulk_insert_rows, so
// the insert itself knows nothing of it. No other handler here passes one.
Reply bulk_insert(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<records::NoteRow>, rows, inv, "rows");
  QM_OPT_ARG(std::string, token, inv, "recoveryToken");
  return db::connection_reply(
      inv, kWriter, path, [&](db::Connection& c) { return bulk_insert_rows(c, rows); }, token);
}

// The new values travel in u, while the wish to clear a column travels in the choice of statement,
// so a missing value and a cleared one stay separate requests.
Reply update_thumbnail(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  ThumbnailUpdate u;
  QM_ASSIGN_OR_RETURN(u.src, inv.optional_arg<std::string>("thumbnailSrc"));
  QM_ASSIGN_OR_RETURN(u.resource_id, inv.optional_arg<std::string>("thumbnailResourceId"));
  QM_ASSIGN_OR_RETURN(u.mime, inv.optional_arg<std::string>("thumbnailMime"));
  QM_OPT_ARG(bool, clear_src, inv, "clearThumbSrc");
  QM_OPT_ARG(bool, clear_resource, inv, "clearThumbResource");
  QM_ASSIGN_OR_RETURN(u.explicit_flag, inv.optional_arg<std::int64_t>("thumbnailExplicit"));
  // Chosen before the writer is taken; an absent flag counts as false. Only the pointer is kept,
  // so the text must live until the step has run, as a string literal does.
  const char* sql = thumbnail_statement(clear_src.value_or(false), clear_resource.value_or(false));
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return update_thumbnail_sql(c, sql, note_id, u); });
}

// Works in two steps: the cache text is written to a temporary file on the blocking pool, then the
// writer step checks the row, renames the file and stores the content. With this order the writer
// does not wait for the cache text to reach the disk.
Reply update_content_and_cache_if_unchanged(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::string, content, inv, "content");
  QM_ARG(std::int64_t, expected, inv, "expectedUpdatedAt");
  QM_OPT_ARG(std::string, thumbnail_src, inv, "thumbnailSrc");
  QM_OPT_ARG(std::string, thumbnail_resource_id, inv, "thumbnailResourceId");
  QM_PATH_ARG(std::string, cache_path, inv, "cachePath");
  QM_ARG(std::string, cache_text, inv, "cacheText");
  // Tested before the temporary file is made, so an empty content costs no file work. The answer
  // is the same one update_content_and_cache_tx gives for it.
  if (content.empty()) return json::to_text(records::ContentAndCacheUpdateResult{"skipped", 0, false, false});
  auto prepared = shell::run_blocking_step(
      inv, kHandOffFailed, [&] { return prepare_note_cache_tmp(path, note_id, cache_path, cache_text); });
  // If the path is refused or the temporary file cannot be written, the command ends here and the
  // content is not saved either. This differs from a failed rename later on, after which the
  // content is still stored.
  if (!prepared.ok()) return prepared.take_status();
  // Whatever the write step gives, the temporary file goes (after a rename it is gone already).
  struct RemoveTmp {
    // Refers into prepared, which is declared earlier and therefore destroyed later, so the path
    // is still there when the destructor runs. The removal happens only after connection_reply has
    // returned, and also when the step never got to run.
    const std::string& tmp;
    ~RemoveTmp() { (void)os::remove_file(tmp); }
  } remove_tmp{prepared->tmp_path};
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) {
    // Read when the step runs, not when the command came in. After a long wait for the writer an
    // earlier reading would be stale, and a cache file written in the meantime would look dated
    // ahead of now.
    std::int64_t now_ms = unix_millis_from_nanos(os::clock().wall_nanos());
    return update_content_and_cache_tx(c, note_id, content, expected, thumbnail_src, thumbnail_resource_id,
                                       prepared->tmp_path, prepared->cache_path, now_ms);
  });
}

Reply update_noteinfo_field(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  QM_ARG(std::string, field, inv, "field");
  QM_OPT_ARG(std::string, value_text, inv, "valueText");
  QM_OPT_ARG(bool, value_bool, inv, "valueBool");
  // An unlisted field is refused before the notebook is looked at.
  QM_TRY(noteinfo_field_column(field).status());
  // The lookup above served only for its status; the step is handed the field name itself, along
  // with both optional values.
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) {
    return update_noteinfo_field_sql(c, field, note_id, value_text, value_bool);
  });
}

Reply apply_meta_fields(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<records::MetaFieldApply>, updates, inv, "updates");
  // With nothing to apply, the null reply is given without taking the writer.
  if (updates.empty()) return shell::null_reply();
  // Resolved as a whole before the writer is taken, so an entry that cannot be resolved ends the
  // command before any of the list is applied. The updates are moved from here and must not be
  // used afterwards; the step works on entries.
  QM_ASSIGN_OR_RETURN(std::vector<ResolvedMetaField> entries, resolve_meta_fields(std::move(updates)));
  return db::connection_reply(inv, kWriter, path, [&](db::Connection& c) { return apply_meta_fields_tx(c, entries); });
}

// Unlike apply_meta_fields, this has no short way out for an empty list, which goes to the writer
// like any other.
Reply apply_noteinfo_meta(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<records::NoteinfoMetaUpdate>, updates, inv, "updates");
  return db::connection_reply(inv, kWriter, path,
                              [&](db::Connection& c) { return apply_noteinfo_meta_tx(c, updates); });
}

// One value is applied to the whole list of ids. The caller sends it under the name value; it is
// called level only here.
Reply bulk_update_noteinfo_backfilled(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_ARG(std::vector<std::string>, note_ids, inv, "noteIds");
  QM_ARG(std::int64_t, level, inv, "value");
  return db::connection_reply(
      inv, kWriter, path, [&](db::Connection& c) { return bulk_update_noteinfo_backfilled_tx(c, note_ids, level); });
}

// Runs in three stages: find the key, read and decode the files on the blocking pool, insert the
// rows on the writer. A missing key thus ends the command before a file is read, and the writer is
// taken only when the rows are ready in memory.
Reply bulk_insert_encrypted_notes(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "notebookPath");
  QM_PATH_ARG(std::vector<std::string>, files, inv, "noteFilePaths");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(std::optional<crypto::SecretBytes> key_hex,
                      keys::notebook_key_hex(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  // A lookup that fails has already returned its own error; this is the case where the lookup
  // worked but gave no key.
  if (!key_hex) return Status::Error(keys::kKeyUnresolved);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, crypto::decode_master_key_hex(crypto::as_text(*key_hex)));
  // Only a failure of the whole step ends the command. What the reader lists in errors does not:
  // the rows it did decode are still inserted, and the list goes into the reply.
  auto decoded = shell::run_blocking_step(inv, kHandOffFailed, [&]() -> Result<DecodedNoteFiles> {
    return read_encrypted_note_files(files, path, key, data_parallel_pool());
  });
  if (!decoded.ok()) return decoded.take_status();
  // The count is taken and the errors are moved out before the insert, while the rows stay in
  // decoded for the step below. With 4 rows and 1 error the reply carries 4 and a list of one.
  records::BulkInsertEncryptedResult result{decoded->rows.size(), std::move(decoded->errors)};
  // The step's own result is not the reply, so run_on_connection is used here instead of
  // connection_reply. If the insert fails, its status is answered and the prepared result, errors
  // included, is dropped.
  QM_TRY(
      db::run_on_connection(inv, kWriter, path, [&](db::Connection& c) { return bulk_insert_rows(c, decoded->rows); }));
  return json::to_text(result);
}

}  // namespace

// The handlers are local to this source file and can be reached only through their entries here.
// The names are what callers send, so changing one means changing the callers too.
void register_note_write_commands(shell::CommandTable& table) {
  table.add_async("notes_db_update_created_at", update_created_at);
  table.add_async("notes_db_upsert_note", upsert_note);
  table.add_async("notes_db_upsert_note_if_absent", upsert_note_if_absent);
  table.add_async("notes_db_save_note_if_base", save_note_if_base);
  table.add_async("notes_db_save_notes_if_base", save_notes_if_base);
  table.add_async("notes_db_update_content_if_unchanged", update_content_if_unchanged);
  table.add_async("notes_db_set_note_trashed", set_note_trashed);
  table.add_async("notes_db_delete_note", delete_note);
  table.add_async("notes_db_delete_trashed_note", delete_trashed_note);
  table.add_async("notes_db_update_updated_at", update_updated_at);
  table.add_async("notes_db_update_preview", update_preview);
  table.add_async("notes_db_backfill_empty_previews", backfill_empty_previews);
  table.add_async("notes_db_update_encrypted_resources", update_encrypted_resources);
  table.add_async("notes_db_bulk_insert", bulk_insert);
  table.add_async("notes_db_update_thumbnail", update_thumbnail);
  table.add_async("notes_db_fill_empty_encrypted_resource_columns", fill_empty_encrypted_resource_columns);
  table.add_async("notes_db_update_content_and_cache_if_unchanged", update_content_and_cache_if_unchanged);
  table.add_async("notes_db_update_noteinfo_field", update_noteinfo_field);
  table.add_async("notes_db_apply_meta_fields", apply_meta_fields);
  table.add_async("notes_db_apply_noteinfo_meta", apply_noteinfo_meta);
  table.add_async("notes_db_bulk_update_noteinfo_backfilled", bulk_update_noteinfo_backfilled);
  table.add_async("notes_db_bulk_insert_encrypted_notes", bulk_insert_encrypted_notes);
}

}  // namespace quillmar::notes
