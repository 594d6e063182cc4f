#include "quillmar/notes/note_meta.h"

namespace quillmar::notes {
namespace {

// Index of the first byte of an invalid or incomplete UTF-8 sequence, with its kind.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k < n && i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    bool overlong = (n == 3 && k == n && cp < 0x800) || (n == 4 && k == n && (cp < 0x10000 || cp > 0x10FFFF));
    if (k < n || overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !utf8_fault(text).has_value(); }

Result<std::string> read_text(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::string v, st.text(i));
  if (auto fault = utf8_fault(v)) return Status::Error("Conversion error from type Text at index: " + std::to_string(i) + ", " + *fault);
  return v;
}

Result<std::optional<std::string>> read_optional_text(const db::Statement& st, int i) {
  if (st.column_is_null(i)) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string v, read_text(st, i));
  return std::optional<std::string>(std::move(v));
}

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
  QM_ASSIGN_OR_RETURN(m.id, read_text(st, 0));
  QM_ASSIGN_OR_RETURN(m.thumbnail_src, read_optional_text(st, 7));
  QM_ASSIGN_OR_RETURN(m.thumbnail_resource_id, read_optional_text(st, 18));
  QM_ASSIGN_OR_RETURN(m.shard_num, st.int64(24));
  QM_ASSIGN_OR_RETURN(m.title, read_text(st, 1));
  QM_ASSIGN_OR_RETURN(m.tags, read_text(st, 2));
  QM_ASSIGN_OR_RETURN(m.theme, read_text(st, 3));
  QM_ASSIGN_OR_RETURN(m.folio_id, read_optional_text(st, 5));
  QM_ASSIGN_OR_RETURN(m.sort_order, st.optional_int64(6));
  QM_ASSIGN_OR_RETURN(m.created_at, st.int64(8));
  QM_ASSIGN_OR_RETURN(m.updated_at, st.int64(9));
  QM_ASSIGN_OR_RETURN(m.preview, read_text(st, 10));
  QM_ASSIGN_OR_RETURN(m.member_folio_ids, read_optional_text(st, 11));
  QM_ASSIGN_OR_RETURN(m.line_spacing, read_optional_text(st, 12));
  QM_ASSIGN_OR_RETURN(m.label_ids, read_optional_text(st, 15));
  QM_ASSIGN_OR_RETURN(m.facet_values, read_optional_text(st, 16));
  QM_ASSIGN_OR_RETURN(m.noteinfo_backfilled, st.int64(17));
  QM_ASSIGN_OR_RETURN(m.thumbnail_mime, read_optional_text(st, 19));
  QM_ASSIGN_OR_RETURN(m.encrypted_resources, read_optional_text(st, 20));
  QM_ASSIGN_OR_RETURN(m.encrypted_resource_folders, read_optional_text(st, 21));
  QM_ASSIGN_OR_RETURN(m.diary_pinned_at, read_optional_text(st, 22));
  QM_ASSIGN_OR_RETURN(m.scheduled_at, read_optional_text(st, 23));
  QM_ASSIGN_OR_RETURN(m.trashed_at, st.optional_int64(25));
  QM_ASSIGN_OR_RETURN(m.thumbnail_explicit, st.optional_int64(26));
  return m;
}

}  // namespace quillmar::notes
