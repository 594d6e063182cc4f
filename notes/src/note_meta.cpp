/*
 * Turns the row a prepared note select currently stands on into a NoteMeta, taking columns 0 to 26
 * by position. The caller must have stepped the statement to a row first. The first read that
 * fails ends the work and its status is returned.
 */
#include "quillmar/notes/note_meta.h"

namespace quillmar::notes {

// Any nonzero integer counts as true, so 2 or -1 reads the same as 1.
Result<bool> read_flag(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::int64_t v, st.int64(i));
  return v != 0;
}

// Keeps three states apart: NULL gives none, 0 gives false, any other integer true.
Result<std::optional<bool>> read_optional_flag(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::optional<std::int64_t> v, st.optional_int64(i));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(*v != 0);
}

// The indexes must match the column order of the select, so a column inserted there shifts all
// later ones. On failure `m` is left partly overwritten, which is why write_meta_pipelined counts
// a record only after success.
Status read_note_meta(const db::Statement& st, records::NoteMeta& m) {
  // The read order is part of the contract: it decides which column an error names.
  QM_ASSIGN_OR_RETURN(m.is_pinned, read_flag(st, 4));
  QM_ASSIGN_OR_RETURN(m.is_liked, read_optional_flag(st, 13));
  QM_ASSIGN_OR_RETURN(m.is_bookmarked, read_optional_flag(st, 14));
  QM_TRY(st.text_into(0, m.id));
  QM_TRY(st.optional_text_into(7, m.thumbnail_src));
  QM_TRY(st.optional_text_into(18, m.thumbnail_resource_id));
  QM_ASSIGN_OR_RETURN(m.shard_num, st.int64(24));
  QM_TRY(st.text_into(1, m.title));
  QM_TRY(st.text_into(2, m.tags));
  QM_TRY(st.text_into(3, m.theme));
  QM_TRY(st.optional_text_into(5, m.folio_id));
  QM_ASSIGN_OR_RETURN(m.sort_order, st.optional_int64(6));
  QM_ASSIGN_OR_RETURN(m.created_at, st.int64(8));
  QM_ASSIGN_OR_RETURN(m.updated_at, st.int64(9));
  QM_TRY(st.text_into(10, m.preview));
  QM_TRY(st.optional_text_into(11, m.member_folio_ids));
  QM_TRY(st.optional_text_into(12, m.line_spacing));
  QM_TRY(st.optional_text_into(15, m.label_ids));
  QM_TRY(st.optional_text_into(16, m.facet_values));
  QM_ASSIGN_OR_RETURN(m.noteinfo_backfilled, st.int64(17));
  QM_TRY(st.optional_text_into(19, m.thumbnail_mime));
  QM_TRY(st.optional_text_into(20, m.encrypted_resources));
  QM_TRY(st.optional_text_into(21, m.encrypted_resource_folders));
  QM_TRY(st.optional_text_into(22, m.diary_pinned_at));
  QM_TRY(st.optional_text_into(23, m.scheduled_at));
  QM_ASSIGN_OR_RETURN(m.trashed_at, st.optional_int64(25));
  QM_ASSIGN_OR_RETURN(m.thumbnail_explicit, st.optional_int64(26));
  return Status::Ok();
}

// Starts from a fresh record, so a failed read hands out no half-filled one; loops that reuse
// string storage call read_note_meta directly.
Result<records::NoteMeta> note_meta_from_row(const db::Statement& st) {
  records::NoteMeta m;
  QM_TRY(read_note_meta(st, m));
  return m;
}

}  // namespace quillmar::notes
