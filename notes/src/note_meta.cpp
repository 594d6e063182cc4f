#include "quillmar/notes/note_meta.h"

namespace quillmar::notes {

Result<bool> read_flag(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::int64_t v, st.int64(i));
  return v != 0;
}

Result<std::optional<bool>> read_optional_flag(const db::Statement& st, int i) {
  if (st.column_is_null(i)) return std::optional<bool>();
  QM_ASSIGN_OR_RETURN(bool v, read_flag(st, i));
  return std::optional<bool>(v);
}

Result<records::NoteMeta> note_meta_from_row(const db::Statement& st) {
  records::NoteMeta m;
  // The read order is part of the contract: it decides which column an error names.
  QM_ASSIGN_OR_RETURN(m.is_pinned, read_flag(st, 4));
  QM_ASSIGN_OR_RETURN(m.is_liked, read_optional_flag(st, 13));
  QM_ASSIGN_OR_RETURN(m.is_bookmarked, read_optional_flag(st, 14));
  QM_ASSIGN_OR_RETURN(m.id, st.text(0));
  QM_ASSIGN_OR_RETURN(m.thumbnail_src, st.optional_text(7));
  QM_ASSIGN_OR_RETURN(m.thumbnail_resource_id, st.optional_text(18));
  QM_ASSIGN_OR_RETURN(m.shard_num, st.int64(24));
  QM_ASSIGN_OR_RETURN(m.title, st.text(1));
  QM_ASSIGN_OR_RETURN(m.tags, st.text(2));
  QM_ASSIGN_OR_RETURN(m.theme, st.text(3));
  QM_ASSIGN_OR_RETURN(m.folio_id, st.optional_text(5));
  QM_ASSIGN_OR_RETURN(m.sort_order, st.optional_int64(6));
  QM_ASSIGN_OR_RETURN(m.created_at, st.int64(8));
  QM_ASSIGN_OR_RETURN(m.updated_at, st.int64(9));
  QM_ASSIGN_OR_RETURN(m.preview, st.text(10));
  QM_ASSIGN_OR_RETURN(m.member_folio_ids, st.optional_text(11));
  QM_ASSIGN_OR_RETURN(m.line_spacing, st.optional_text(12));
  QM_ASSIGN_OR_RETURN(m.label_ids, st.optional_text(15));
  QM_ASSIGN_OR_RETURN(m.facet_values, st.optional_text(16));
  QM_ASSIGN_OR_RETURN(m.noteinfo_backfilled, st.int64(17));
  QM_ASSIGN_OR_RETURN(m.thumbnail_mime, st.optional_text(19));
  QM_ASSIGN_OR_RETURN(m.encrypted_resources, st.optional_text(20));
  QM_ASSIGN_OR_RETURN(m.encrypted_resource_folders, st.optional_text(21));
  QM_ASSIGN_OR_RETURN(m.diary_pinned_at, st.optional_text(22));
  QM_ASSIGN_OR_RETURN(m.scheduled_at, st.optional_text(23));
  QM_ASSIGN_OR_RETURN(m.trashed_at, st.optional_int64(25));
  QM_ASSIGN_OR_RETURN(m.thumbnail_explicit, st.optional_int64(26));
  return m;
}

}  // namespace quillmar::notes
