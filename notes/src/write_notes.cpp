/*
 * Writes notes to the SQLite notes table: upserts, optimistic saves, trashing and deletion, and
 * narrow updates of times, previews, encrypted resources and thumbnails. Full-row writes share one
 * parameter layout, filled by bind_row. Optimistic saves take the write lock first, compare the
 * stored content hash and optionally the time with what the caller expects, and then write, report
 * no change, or return the stored state as a conflict. Functions that open a transaction place a
 * rollback guard right after BEGIN, so an early error return undoes their work. The remaining
 * statements run in whatever transaction the caller has open.
 */
#include "quillmar/notes/write_notes.h"

#include <cstdio>
#include <iostream>

#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/db/transaction.h"
#include "quillmar/links/note_links.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/notes/wire_texts.h"
#include "quillmar/notes/write_batch.h"
#include "quillmar/notes/write_preview.h"
#include "quillmar/records/utf8.h"

namespace quillmar::notes {
namespace {

// On conflict the columns follow different rules. Title, tags, theme, pin, folio_id, sort_order
// and updated_at are overwritten, the nullable folio_id and sort_order even by NULL. Empty content
// or preview, and NULL in the COALESCE columns, keep the stored value. noteinfo_backfilled never
// drops: stored 2 with incoming 1 stays 2. created_at and shard_num are set on insert alone, and
// columns not listed, such as trashed_at, survive because the row is updated in place.
constexpr const char* kUpsertSql =
    "INSERT INTO notes (id, title, content, tags, theme, is_pinned, folio_id, sort_order, thumbnail_src, created_at, "
    "updated_at, preview, member_folio_ids, line_spacing, is_liked, is_bookmarked, label_ids, facet_values, "
    "noteinfo_backfilled, thumbnail_resource_id, thumbnail_mime, diary_pinned_at, scheduled_at, shard_num, "
    "thumbnail_explicit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = CASE WHEN "
    "excluded.content = '' THEN notes.content ELSE excluded.content END, tags = excluded.tags, theme = "
    "excluded.theme, is_pinned = excluded.is_pinned, folio_id = excluded.folio_id, sort_order = excluded.sort_order, "
    "thumbnail_src = COALESCE(excluded.thumbnail_src, notes.thumbnail_src), updated_at = excluded.updated_at, preview "
    "= CASE WHEN excluded.preview = '' THEN notes.preview ELSE excluded.preview END, member_folio_ids = "
    "COALESCE(excluded.member_folio_ids, notes.member_folio_ids), line_spacing = COALESCE(excluded.line_spacing, "
    "notes.line_spacing), is_liked = COALESCE(excluded.is_liked, notes.is_liked), is_bookmarked = "
    "COALESCE(excluded.is_bookmarked, notes.is_bookmarked), label_ids = COALESCE(excluded.label_ids, "
    "notes.label_ids), facet_values = COALESCE(excluded.facet_values, notes.facet_values), noteinfo_backfilled = "
    "MAX(COALESCE(excluded.noteinfo_backfilled, 0), notes.noteinfo_backfilled), thumbnail_resource_id = "
    "COALESCE(excluded.thumbnail_resource_id, notes.thumbnail_resource_id), thumbnail_mime = "
    "COALESCE(excluded.thumbnail_mime, notes.thumbnail_mime), diary_pinned_at = COALESCE(excluded.diary_pinned_at, "
    "notes.diary_pinned_at), scheduled_at = COALESCE(excluded.scheduled_at, notes.scheduled_at), thumbnail_explicit = "
    "COALESCE(excluded.thumbnail_explicit, notes.thumbnail_explicit)";

// Column and parameter order must match kUpsertSql, because bind_row fills both statements.
constexpr const char* kInsertIfAbsentSql =
    "INSERT INTO notes (id, title, content, tags, theme, is_pinned, folio_id, sort_order, thumbnail_src, created_at, "
    "updated_at, preview, member_folio_ids, line_spacing, is_liked, is_bookmarked, label_ids, facet_values, "
    "noteinfo_backfilled, thumbnail_resource_id, thumbnail_mime, diary_pinned_at, scheduled_at, shard_num, "
    "thumbnail_explicit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT(id) DO NOTHING";

std::optional<std::int64_t> opt_bool(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

// The positions here must follow the VALUES order of both insert statements; a new column has to
// be added in all three places. The preview comes as its own argument because callers differ in
// how they derive it, so r.preview is not read here.
Status bind_row(db::Statement& st, const records::NoteRow& r, const std::string& preview) {
  QM_TRY(st.bind_text(1, r.id));
  QM_TRY(st.bind_text(2, r.title));
  QM_TRY(st.bind_text(3, r.content));
  QM_TRY(st.bind_text(4, r.tags));
  QM_TRY(st.bind_text(5, r.theme));
  QM_TRY(st.bind_int64(6, r.is_pinned ? 1 : 0));
  QM_TRY(st.bind_optional_text(7, r.folio_id));
  QM_TRY(st.bind_optional_int64(8, r.sort_order));
  QM_TRY(st.bind_optional_text(9, r.thumbnail_src));
  QM_TRY(st.bind_int64(10, r.created_at));
  QM_TRY(st.bind_int64(11, r.updated_at));
  QM_TRY(st.bind_text(12, preview));
  QM_TRY(st.bind_optional_text(13, r.member_folio_ids));
  QM_TRY(st.bind_optional_text(14, r.line_spacing));
  QM_TRY(st.bind_optional_int64(15, opt_bool(r.is_liked)));
  QM_TRY(st.bind_optional_int64(16, opt_bool(r.is_bookmarked)));
  QM_TRY(st.bind_optional_text(17, r.label_ids));
  QM_TRY(st.bind_optional_text(18, r.facet_values));
  QM_TRY(st.bind_int64(19, r.noteinfo_backfilled));
  QM_TRY(st.bind_optional_text(20, r.thumbnail_resource_id));
  QM_TRY(st.bind_optional_text(21, r.thumbnail_mime));
  QM_TRY(st.bind_optional_text(22, r.diary_pinned_at));
  QM_TRY(st.bind_optional_text(23, r.scheduled_at));
  QM_TRY(st.bind_int64(24, r.shard_num));
  QM_TRY(st.bind_optional_int64(25, r.thumbnail_explicit));
  return Status::Ok();
}

// Text or blob bytes, valid UTF-8 or not; any other stored type reads as empty content.
std::string content_bytes(const db::Statement& st, int i) {
  switch (st.column_type(i)) {
    case db::StorageClass::kText: {
      auto text = st.text_bytes(i);
      return text.ok() ? std::move(*text) : std::string();
    }
    case db::StorageClass::kBlob: {
      auto blob = st.blob(i);
      return blob.ok() ? std::string(blob->begin(), blob->end()) : std::string();
    }
    default:
      return {};
  }
}

// No requested value counts as a match, because the UPDATE would keep the stored one through
// COALESCE. A requested value against a stored NULL is a difference.
bool optional_text_matches(const std::optional<std::string>& requested, const std::optional<std::string>& stored) {
  if (!requested) return true;
  return stored && *stored == *requested;
}

// Logs the id and lets the write go on; the statements keep the stored content when the incoming
// text is empty, so on an existing note this signals a save that left the content alone.
void warn_empty_content(const char* routine, const std::string& id) {
  std::cerr << "[" << routine << "] WARN content='' id=" << id << "\n";
}

Result<std::int64_t> read_query_only(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached("PRAGMA query_only"));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  return st.int64(0);
}

}  // namespace

// An empty preview is treated like a missing one, so the text is derived from the content in both
// cases.
std::string note_preview_or_derive(const records::NoteRow& row) {
  if (row.preview && !row.preview->empty()) return *row.preview;
  return html_to_preview(row.content);
}

// Opens no transaction, which lets save_note_if_base_step call it inside the one already held.
Status upsert_note_row(db::Connection& c, const records::NoteRow& row, const std::string& preview) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached(kUpsertSql));
  QM_TRY(bind_row(st, row, preview));
  return st.run();
}

Status upsert_note_cmd(db::Connection& c, const records::NoteRow& row) {
  if (row.content.empty()) warn_empty_content("upsert_note", row.id);
  return upsert_note_row(c, row, note_preview_or_derive(row));
}

// Returns true if the row was added and false if the id already existed, in which case the stored
// note is untouched.
Result<bool> insert_note_if_absent(db::Connection& c, const records::NoteRow& row) {
  // No preview is derived here. A missing one is stored as an empty string, which is what
  // backfill_empty_previews_tx looks for later.
  std::string preview = row.preview && !row.preview->empty() ? *row.preview : std::string();
  QM_TRY(c.exec("BEGIN DEFERRED"));
  db::RollbackUnlessCommitted tx(c);
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached(kInsertIfAbsentSql));
  QM_TRY(bind_row(st, row, preview));
  QM_TRY(st.run());
  // DO NOTHING changes no row, so a count of 1 means this call inserted the note.
  bool inserted = c.changes() == 1;
  QM_TRY(tx.commit());
  return inserted;
}

// Empty content hashes as an empty paragraph, so a stored '' and a stored '<p></p>' give the same
// hash and do not conflict with each other.
std::string content_sha256_hex(const std::string& content) {
  const std::string_view bytes = content.empty() ? std::string_view("<p></p>") : std::string_view(content);
  return crypto::encode_hex(crypto::sha256(crypto::as_bytes(bytes)));
}

// The content hash is mandatory: an expectation without one never matches. The time is an extra
// condition when given, so with equal hashes an expected 100 against a stored 200 is still a
// conflict, while no expected time passes.
bool base_matches(const records::NoteBaseExpect& expect, std::int64_t stored_updated_at,
                  const std::string& stored_hash) {
  if (!expect.content_sha256 || *expect.content_sha256 != stored_hash) return false;
  return !expect.updated_at || *expect.updated_at == stored_updated_at;
}

namespace {

// One optimistic save inside the write transaction the caller holds; it writes nothing
// unless the outcome is kWritten (changed) or kInserted.
Result<SaveIfBaseOutcome> save_note_if_base_step(db::Connection& c, const records::NoteRow& row,
                                                 const records::NoteBaseExpect& expect,
                                                 const std::optional<ResourceOverride>& resource_override,
                                                 bool require_existing, bool write_tags) {
  QM_ASSIGN_OR_RETURN(db::Statement sel,
                      c.prepare_cached("SELECT updated_at, content, tags, title, thumbnail_src, thumbnail_resource_id, "
                                       "thumbnail_mime, thumbnail_explicit FROM notes WHERE id = ?1"));
  QM_TRY(sel.bind_text(1, row.id));
  QM_ASSIGN_OR_RETURN(bool found, sel.step());
  SaveIfBaseOutcome out;
  // With no stored row there is nothing to compare, so expect is ignored here: the note is either
  // inserted or, when the caller insists on an existing one, reported as missing.
  if (!found) {
    if (require_existing) {
      out.kind = SaveIfBaseOutcome::Kind::kMissingRow;
      return out;
    }
    if (row.content.empty()) warn_empty_content("save_note_if_base", row.id);
    QM_TRY(upsert_note_row(c, row, note_preview_or_derive(row)));
    out.kind = SaveIfBaseOutcome::Kind::kInserted;
    out.content_sha256 = content_sha256_hex(row.content);
    out.updated_at = row.updated_at;
    return out;
  }
  QM_ASSIGN_OR_RETURN(std::int64_t stored_updated_at, sel.int64(0));
  // Read as raw bytes rather than as checked text, so that content with invalid UTF-8 can still be
  // hashed and compared.
  std::string stored_content = content_bytes(sel, 1);
  QM_ASSIGN_OR_RETURN(auto stored_tags, sel.optional_text(2));
  QM_ASSIGN_OR_RETURN(auto stored_title, sel.optional_text(3));
  QM_ASSIGN_OR_RETURN(auto stored_src, sel.optional_text(4));
  QM_ASSIGN_OR_RETURN(auto stored_res, sel.optional_text(5));
  QM_ASSIGN_OR_RETURN(auto stored_mime, sel.optional_text(6));
  QM_ASSIGN_OR_RETURN(auto stored_explicit, sel.optional_int64(7));
  // The SELECT has stopped on its row and would stay active. Its values are copied out by now, so
  // it is released before the update and the end of the transaction.
  sel = db::Statement();
  std::string stored_hash = content_sha256_hex(stored_content);
  if (!base_matches(expect, stored_updated_at, stored_hash)) {
    out.kind = SaveIfBaseOutcome::Kind::kConflict;
    out.db_updated_at = stored_updated_at;
    // Content that is not valid UTF-8 is left out of the reply; the conflict is still reported,
    // with the stored time and tags.
    if (records::is_valid_utf8(stored_content)) out.db_content = std::move(stored_content);
    out.db_tags = std::move(stored_tags);
    return out;
  }
  // Empty incoming content means the stored content stays, so the resulting hash is the stored
  // one.
  std::string new_hash = row.content.empty() ? stored_hash : content_sha256_hex(row.content);
  // Compares what the UPDATE below would change, apart from updated_at and preview: a save that
  // differs in those two alone counts as unchanged. Any resource override forces a write, even
  // with both parts absent. Tags matter only when write_tags is set, and a stored NULL title or
  // tags value counts as different.
  bool unchanged = !resource_override && new_hash == stored_hash && stored_title && *stored_title == row.title &&
                   optional_text_matches(row.thumbnail_src, stored_src) &&
                   optional_text_matches(row.thumbnail_resource_id, stored_res) &&
                   optional_text_matches(row.thumbnail_mime, stored_mime) &&
                   (!row.thumbnail_explicit || (stored_explicit && *stored_explicit == *row.thumbnail_explicit)) &&
                   (!write_tags || (stored_tags && *stored_tags == row.tags));
  out.kind = SaveIfBaseOutcome::Kind::kWritten;
  if (unchanged) {
    // The stored time is returned, not the one in the row, because nothing is written; the caller
    // can then use it as the base of its next save.
    out.content_sha256 = stored_hash;
    out.updated_at = stored_updated_at;
    out.unchanged = true;
    return out;
  }
  if (row.content.empty()) warn_empty_content("save_note_if_base", row.id);
  std::string preview = note_preview_or_derive(row);
  // Every SET expression reads the values from before the update. Empty text or NULL keeps the
  // stored column, so this statement cannot clear content, thumbnails, resources or tags. Columns
  // such as folio_id, theme and is_pinned are not touched, unlike in the upsert. Note that ?11 is
  // the id and ?12 the tags.
  QM_ASSIGN_OR_RETURN(
      db::Statement up,
      c.prepare_cached(
          "UPDATE notes SET title = ?1, content = CASE WHEN ?2 = '' THEN content ELSE ?2 END, preview = CASE "
          "WHEN ?3 = '' THEN preview ELSE ?3 END, updated_at = ?4, thumbnail_src = COALESCE(?5, "
          "thumbnail_src), thumbnail_resource_id = COALESCE(?6, thumbnail_resource_id), thumbnail_mime = "
          "COALESCE(?7, thumbnail_mime), thumbnail_explicit = COALESCE(?8, thumbnail_explicit), "
          "encrypted_resources = COALESCE(?9, encrypted_resources), encrypted_resource_folders = COALESCE(?10, "
          "encrypted_resource_folders), tags = COALESCE(?12, tags) WHERE id = ?11"));
  QM_TRY(up.bind_text(1, row.title));
  QM_TRY(up.bind_text(2, row.content));
  QM_TRY(up.bind_text(3, preview));
  QM_TRY(up.bind_int64(4, row.updated_at));
  QM_TRY(up.bind_optional_text(5, row.thumbnail_src));
  QM_TRY(up.bind_optional_text(6, row.thumbnail_resource_id));
  QM_TRY(up.bind_optional_text(7, row.thumbnail_mime));
  QM_TRY(up.bind_optional_int64(8, row.thumbnail_explicit));
  QM_TRY(up.bind_optional_text(9, resource_override ? resource_override->first : std::nullopt));
  QM_TRY(up.bind_optional_text(10, resource_override ? resource_override->second : std::nullopt));
  QM_TRY(up.bind_text(11, row.id));
  // NULL makes COALESCE keep the stored tags when the caller did not ask to write them.
  QM_TRY(up.bind_optional_text(12, write_tags ? std::optional<std::string>(row.tags) : std::nullopt));
  QM_TRY(up.run());
  out.content_sha256 = new_hash;
  out.updated_at = row.updated_at;
  return out;
}

// An unchanged save also has the kind kWritten, so it counts as a write here and commits a
// transaction that changed nothing.
bool writes(const SaveIfBaseOutcome& o) {
  return o.kind == SaveIfBaseOutcome::Kind::kWritten || o.kind == SaveIfBaseOutcome::Kind::kInserted;
}

// Checks query_only first, so that a read-only connection gets the kReadOnlyFuture message instead
// of a failing write later. BEGIN IMMEDIATE takes the write lock before the row is read; with a
// deferred start, another connection could change the note between the comparison and the update.
// The guard is created by the callers after this succeeds, since on failure no transaction was
// opened.
Status begin_save_transaction(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(std::int64_t query_only, read_query_only(c));
  if (query_only != 0) return Status::Error(kReadOnlyFuture);
  return c.run_cached("BEGIN IMMEDIATE");
}

// A missing row is reported as "conflict" too, with the db_ fields as the outcome left them. Both
// callers in this file pass require_existing as false, so they do not produce that kind.
records::SaveIfBaseResult to_save_result(SaveIfBaseOutcome o) {
  records::SaveIfBaseResult r;
  switch (o.kind) {
    case SaveIfBaseOutcome::Kind::kWritten:
    case SaveIfBaseOutcome::Kind::kInserted:
      r.status = o.kind == SaveIfBaseOutcome::Kind::kWritten ? "written" : "inserted";
      r.updated_at = o.updated_at;
      r.content_sha256 = o.content_sha256;
      r.unchanged = o.unchanged;
      break;
    case SaveIfBaseOutcome::Kind::kConflict:
    case SaveIfBaseOutcome::Kind::kMissingRow:
      r.status = "conflict";
      r.db_updated_at = o.db_updated_at;
      r.db_content = std::move(o.db_content);
      r.db_tags = std::move(o.db_tags);
      break;
  }
  return r;
}

}  // namespace

// Tags of an existing note are left alone, since write_tags is false; a newly inserted note does
// get the tags of the row.
Result<SaveIfBaseOutcome> save_note_if_base_tx(db::Connection& c, const records::NoteRow& row,
                                               const records::NoteBaseExpect& expect,
                                               std::optional<ResourceOverride> resource_override,
                                               bool require_existing) {
  QM_TRY(begin_save_transaction(c));
  db::RollbackUnlessCommitted tx(c);
  QM_ASSIGN_OR_RETURN(SaveIfBaseOutcome out,
                      save_note_if_base_step(c, row, expect, resource_override, require_existing, false));
  if (writes(out)) QM_TRY(tx.commit());  // a refused save ends in the guard's rollback
  return out;
}

Result<records::SaveIfBaseResult> save_note_if_base_result(db::Connection& c, const records::NoteRow& row,
                                                           const records::NoteBaseExpect& expect) {
  QM_ASSIGN_OR_RETURN(SaveIfBaseOutcome o, save_note_if_base_tx(c, row, expect, std::nullopt, false));
  return to_save_result(std::move(o));
}

// Saves many notes in one transaction and returns one result per save, in input order. A conflict
// affects its own entry and the rest go on, whereas an error rolls back the whole batch. If the
// same id appears twice, the second save is compared with what the first one wrote, so its
// expected hash must be that of the first.
Result<std::vector<records::SaveIfBaseResult>> save_notes_if_base_tx(
    db::Connection& c, const std::vector<records::NoteSaveIfBase>& saves) {
  std::vector<records::SaveIfBaseResult> out;
  // Returns before the write lock is taken.
  if (saves.empty()) return out;
  out.reserve(saves.size());
  QM_TRY(begin_save_transaction(c));
  db::RollbackUnlessCommitted tx(c);
  for (const records::NoteSaveIfBase& s : saves) {
    QM_ASSIGN_OR_RETURN(SaveIfBaseOutcome o,
                        save_note_if_base_step(c, s.row, s.expect, std::nullopt, false, s.write_tags));
    // Links are replaced after a real change only. A save found unchanged leaves them as they are,
    // even if it brings link targets.
    bool changed =
        o.kind == SaveIfBaseOutcome::Kind::kInserted || (o.kind == SaveIfBaseOutcome::Kind::kWritten && !o.unchanged);
    if (changed && s.link_targets) QM_TRY(links::replace_note_links_step(c, s.row.id, *s.link_targets));
    out.push_back(to_save_result(std::move(o)));
  }
  QM_TRY(tx.commit());
  return out;
}

// The expected time sits in the WHERE clause, so check and write are a single statement and need
// no explicit transaction. "skipped" covers empty content, an unknown id, a trashed note and a
// time that no longer matches.
Result<std::string> update_content_if_unchanged_sql(db::Connection& c, const std::string& note_id,
                                                    const std::string& content, std::int64_t updated_at,
                                                    std::int64_t expected_updated_at,
                                                    const std::optional<std::string>& thumbnail_src,
                                                    const std::optional<std::string>& thumbnail_resource_id) {
  if (content.empty()) return std::string("skipped");
  std::string preview = html_to_preview(content);
  // thumbnail_explicit = 1 freezes all three thumbnail columns. Otherwise a different resource id
  // clears the mime, which belonged to the previous resource: stored A with B given stores B and a
  // NULL mime, while A given again keeps the mime. IS compares NULL as a value, so a first id over
  // a stored NULL also counts as different.
  QM_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare_cached("UPDATE notes SET content = ?1, updated_at = ?2, preview = ?3, thumbnail_src = CASE WHEN "
                       "COALESCE(thumbnail_explicit, 0) = 1 THEN thumbnail_src ELSE COALESCE(?4, thumbnail_src) END, "
                       "thumbnail_mime = CASE WHEN COALESCE(thumbnail_explicit, 0) = 1 OR ?5 IS NULL OR ?5 IS "
                       "thumbnail_resource_id THEN thumbnail_mime ELSE NULL END, thumbnail_resource_id = CASE WHEN "
                       "COALESCE(thumbnail_explicit, 0) = 1 THEN thumbnail_resource_id ELSE COALESCE(?5, "
                       "thumbnail_resource_id) END WHERE id = ?6 AND updated_at = ?7 AND trashed_at IS NULL"));
  QM_TRY(st.bind_text(1, content));
  QM_TRY(st.bind_int64(2, updated_at));
  QM_TRY(st.bind_text(3, preview));
  QM_TRY(st.bind_optional_text(4, thumbnail_src));
  QM_TRY(st.bind_optional_text(5, thumbnail_resource_id));
  QM_TRY(st.bind_text(6, note_id));
  QM_TRY(st.bind_int64(7, expected_updated_at));
  QM_TRY(st.run());
  return std::string(c.changes() == 1 ? "written" : "skipped");
}

// A time puts the note in the trash, and no value writes NULL, which takes it out again. An absent
// shard_num keeps the stored one. An unknown id is not an error.
Status set_note_trashed_sql(db::Connection& c, std::optional<std::int64_t> trashed_at,
                            std::optional<std::int64_t> shard_num, const std::string& note_id) {
  QM_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare_cached("UPDATE notes SET trashed_at = ?1, shard_num = COALESCE(?2, shard_num) WHERE id = ?3"));
  QM_TRY(st.bind_optional_int64(1, trashed_at));
  QM_TRY(st.bind_optional_int64(2, shard_num));
  QM_TRY(st.bind_text(3, note_id));
  return st.run();
}

namespace {
// The statement must take the id as ?1 and have no other parameter. Returns the number of rows it
// changed.
Result<std::int64_t> run_by_id(db::Connection& c, const char* sql, const std::string& note_id) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached(sql));
  QM_TRY(st.bind_text(1, note_id));
  QM_TRY(st.run());
  return c.changes();
}
}  // namespace

// Removes the note and the links that start from it together, so a failure between the two leaves
// both in place. The counts are not needed: deleting an id that does not exist succeeds.
Status delete_note_sql(db::Connection& c, const std::string& note_id) {
  QM_TRY(c.run_cached("BEGIN IMMEDIATE"));
  db::RollbackUnlessCommitted tx(c);
  QM_ASSIGN_OR_RETURN(std::int64_t rows, run_by_id(c, "DELETE FROM notes WHERE id = ?1", note_id));
  QM_ASSIGN_OR_RETURN(std::int64_t links, run_by_id(c, "DELETE FROM note_links WHERE source_id = ?1", note_id));
  (void)rows;
  (void)links;
  return tx.commit();
}

// Deletes the note only if it is in the trash, and tells the caller whether it did.
Result<bool> delete_trashed_note_sql(db::Connection& c, const std::string& note_id) {
  QM_TRY(c.run_cached("BEGIN IMMEDIATE"));
  db::RollbackUnlessCommitted tx(c);
  QM_ASSIGN_OR_RETURN(std::int64_t n,
                      run_by_id(c, "DELETE FROM notes WHERE id = ?1 AND trashed_at IS NOT NULL", note_id));
  // The note is absent or not in the trash. Its links must stay in that case, so the transaction
  // ends here, before the second delete.
  if (n != 1) {
    QM_TRY(tx.commit());
    return false;
  }
  QM_ASSIGN_OR_RETURN(std::int64_t links, run_by_id(c, "DELETE FROM note_links WHERE source_id = ?1", note_id));
  (void)links;
  QM_TRY(tx.commit());
  return true;
}

Status update_created_at_sql(db::Connection& c, const std::string& note_id, std::int64_t created_at) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached("UPDATE notes SET created_at = ?1 WHERE id = ?2"));
  QM_TRY(st.bind_int64(1, created_at));
  QM_TRY(st.bind_text(2, note_id));
  return st.run();
}

// Returns the time stored before the change, or none if the note does not exist, in which case the
// update matches no row. The immediate transaction keeps other connections from changing the time
// between the read and the write.
Result<std::optional<std::int64_t>> set_updated_at_tx(db::Connection& c, const std::string& note_id,
                                                      std::int64_t updated_at) {
  QM_TRY(c.run_cached("BEGIN IMMEDIATE"));
  db::RollbackUnlessCommitted tx(c);
  std::optional<std::int64_t> previous;
  {
    // The inner block ends the SELECT before the update runs.
    QM_ASSIGN_OR_RETURN(db::Statement sel, c.prepare_cached("SELECT updated_at FROM notes WHERE id = ?1"));
    QM_TRY(sel.bind_text(1, note_id));
    QM_ASSIGN_OR_RETURN(bool row, sel.step());
    if (row) {
      QM_ASSIGN_OR_RETURN(std::int64_t v, sel.int64(0));
      previous = v;
    }
  }
  QM_ASSIGN_OR_RETURN(db::Statement up, c.prepare_cached("UPDATE notes SET updated_at = ?1 WHERE id = ?2"));
  QM_TRY(up.bind_int64(1, updated_at));
  QM_TRY(up.bind_text(2, note_id));
  QM_TRY(up.run());
  // Releases the statement before the commit.
  up = db::Statement();
  QM_TRY(tx.commit());
  return previous;
}

}  // namespace quillmar::notes

namespace quillmar::notes {

// Stores the text as given: an empty preview overwrites the old one here, unlike in the upsert.
Status update_preview_sql(db::Connection& c, const std::string& preview, const std::string& note_id) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached("UPDATE notes SET preview = ?1 WHERE id = ?2"));
  QM_TRY(st.bind_text(1, preview));
  QM_TRY(st.bind_text(2, note_id));
  return st.run();
}

// Derives previews for notes outside the trash that have content but no preview, and returns the
// ones it filled in. On an error the guard undoes the updates and no list is returned.
Result<std::vector<records::NotePreviewRow>> backfill_empty_previews_tx(db::Connection& c) {
  // The rows are collected before any update, because the SELECT filters on preview, the very
  // column that the loop below changes.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    QM_ASSIGN_OR_RETURN(
        db::Statement sel,
        c.prepare_cached("SELECT id, content FROM notes WHERE trashed_at IS NULL AND (preview IS NULL OR "
                         "preview = '') AND content != '' AND content != '{}'"));
    for (;;) {
      QM_ASSIGN_OR_RETURN(bool row, sel.step());
      if (!row) break;
      // A row whose id or content is not text (or not valid UTF-8) is passed over, so the
      // reply never carries bytes that are not text.
      auto id = sel.text(0);
      auto content = sel.text(1);
      if (id.ok() && content.ok()) rows.emplace_back(std::move(*id), std::move(*content));
    }
  }
  std::vector<records::NotePreviewRow> out;
  // With nothing to fill, no transaction is opened.
  if (rows.empty()) return out;
  QM_TRY(c.exec("BEGIN DEFERRED"));
  db::RollbackUnlessCommitted tx(c);
  {
    // Prepared once and reused for every row; the block releases it before the commit.
    QM_ASSIGN_OR_RETURN(db::Statement up, c.prepare_cached("UPDATE notes SET preview = ?1 WHERE id = ?2"));
    for (auto& [id, content] : rows) {
      std::string preview = html_to_preview(content);
      // Content that yields no preview text is skipped and not reported. Its preview stays empty,
      // so the next run selects it again.
      if (preview.empty()) continue;
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      QM_TRY(up.reset());
      QM_TRY(up.bind_text(1, preview));
      QM_TRY(up.bind_text(2, id));
      QM_TRY(up.run());
      out.push_back(records::NotePreviewRow{id, std::move(preview)});
    }
  }
  QM_TRY(tx.commit());
  return out;
}

}  // namespace quillmar::notes

namespace quillmar::notes {
namespace {
// Both resource statements number their parameters alike: resources, folders, then the id.
Status bind_resources(db::Statement& st, const std::string& note_id, const std::optional<std::string>& resources,
                      const std::optional<std::string>& folders) {
  QM_TRY(st.bind_optional_text(1, resources));
  QM_TRY(st.bind_optional_text(2, folders));
  return st.bind_text(3, note_id);
}
}  // namespace

// Overwrites both columns; an absent value clears its column to NULL.
// fill_empty_encrypted_resource_columns_sql is the variant that keeps existing data.
Status update_encrypted_resources_sql(db::Connection& c, const std::string& note_id,
                                      const std::optional<std::string>& resources,
                                      const std::optional<std::string>& folders) {
  QM_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare_cached("UPDATE notes SET encrypted_resources = ?1, encrypted_resource_folders = ?2 WHERE id = ?3"));
  QM_TRY(bind_resources(st, note_id, resources, folders));
  return st.run();
}

// Fills each column only where it holds nothing yet, counting NULL, '', '[]' and '{}' as empty,
// and returns whether the row was updated.
Result<bool> fill_empty_encrypted_resource_columns_sql(db::Connection& c, const std::string& note_id,
                                                       const std::optional<std::string>& resources,
                                                       const std::optional<std::string>& folders) {
  // Folders are filled only if resources are stored or given as well: with both columns NULL and
  // only folders given, nothing is written. A stored '[]' is not NULL, so there the folders do go
  // in. The WHERE clause repeats the two CASE conditions, so that a row with nothing to fill is
  // not matched and the change count stays 0; the two copies must be changed together.
  QM_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare_cached(
          "UPDATE notes SET encrypted_resources = CASE WHEN ?1 IS NOT NULL AND (encrypted_resources IS NULL OR "
          "encrypted_resources IN ('','[]','{}')) THEN ?1 ELSE encrypted_resources END, "
          "encrypted_resource_folders = CASE WHEN ?2 IS NOT NULL AND (encrypted_resource_folders IS NULL OR "
          "encrypted_resource_folders IN ('','[]','{}')) AND (encrypted_resources IS NOT NULL OR ?1 IS NOT "
          "NULL) THEN ?2 ELSE encrypted_resource_folders END WHERE id = ?3 AND ( (?1 IS NOT NULL AND "
          "(encrypted_resources IS NULL OR encrypted_resources IN ('','[]','{}'))) OR (?2 IS NOT NULL AND "
          "(encrypted_resource_folders IS NULL OR encrypted_resource_folders IN ('','[]','{}')) AND "
          "(encrypted_resources IS NOT NULL OR ?1 IS NOT NULL)) )"));
  QM_TRY(bind_resources(st, note_id, resources, folders));
  QM_TRY(st.run());
  return c.changes() == 1;
}

}  // namespace quillmar::notes

namespace quillmar::notes {

// Existing ids are updated by the rules of kUpsertSql, not rejected. Rows from
// read_encrypted_note_files usually carry a preview already, so the derivation is repeated only
// for those whose preview came out empty.
Status bulk_insert_rows(db::Connection& c, const std::vector<records::NoteRow>& rows) {
  return run_batch(c, kUpsertSql, rows, [](db::Statement& st, const records::NoteRow& row) {
    return bind_row(st, row, note_preview_or_derive(row));
  });
}

}  // namespace quillmar::notes

namespace quillmar::notes {

// Picks one of four statements. Clearing wins over a given value, and clearing the resource clears
// the mime with it. All four mention ?5, and SQLite counts parameters up to the highest number, so
// update_thumbnail_sql can bind 1 to 5 even where the text leaves some of them out.
const char* thumbnail_statement(bool clear_src, bool clear_resource) {
  if (!clear_src && !clear_resource)
    return "UPDATE notes SET thumbnail_src = COALESCE(?1, thumbnail_src), thumbnail_resource_id = COALESCE(?2, "
           "thumbnail_resource_id), thumbnail_mime = COALESCE(?3, thumbnail_mime), thumbnail_explicit = COALESCE(?5, "
           "thumbnail_explicit) WHERE id = ?4";
  if (!clear_src)
    return "UPDATE notes SET thumbnail_src = COALESCE(?1, thumbnail_src), thumbnail_resource_id = NULL, thumbnail_mime "
           "= NULL, thumbnail_explicit = COALESCE(?5, thumbnail_explicit) WHERE id = ?4";
  if (!clear_resource)
    return "UPDATE notes SET thumbnail_src = NULL, thumbnail_resource_id = COALESCE(?2, thumbnail_resource_id), "
           "thumbnail_mime = COALESCE(?3, thumbnail_mime), thumbnail_explicit = COALESCE(?5, thumbnail_explicit) WHERE "
           "id = ?4";
  return "UPDATE notes SET thumbnail_src = NULL, thumbnail_resource_id = NULL, thumbnail_mime = NULL, "
         "thumbnail_explicit = COALESCE(?5, thumbnail_explicit) WHERE id = ?4";
}

// sql must use the parameter numbers of thumbnail_statement. An absent value keeps the stored
// column unless the chosen statement clears it.
Status update_thumbnail_sql(db::Connection& c, const char* sql, const std::string& note_id, const ThumbnailUpdate& u) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached(sql));
  QM_TRY(st.bind_optional_text(1, u.src));
  QM_TRY(st.bind_optional_text(2, u.resource_id));
  QM_TRY(st.bind_optional_text(3, u.mime));
  QM_TRY(st.bind_text(4, note_id));
  QM_TRY(st.bind_optional_int64(5, u.explicit_flag));
  return st.run();
}

}  // namespace quillmar::notes
