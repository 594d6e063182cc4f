#include "quillmar/notes/note_meta.h"

#include <cstring>

namespace quillmar::notes {
namespace {

// Index of the first byte of an invalid or incomplete UTF-8 sequence, with its kind.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    std::uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += sizeof word;
    }
    if (i >= s.size()) break;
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

namespace {
Result<std::string_view> read_text_view(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::string_view v, st.text_view(i));
  if (auto fault = utf8_fault(v)) return Status::Error("Conversion error from type Text at index: " + std::to_string(i) + ", " + *fault);
  return v;
}
}  // namespace

Result<std::string> read_text(const db::Statement& st, int i) {
  QM_ASSIGN_OR_RETURN(std::string_view v, read_text_view(st, i));
  return std::string(v);
}

Result<std::optional<std::string>> read_optional_text(const db::Statement& st, int i) {
  std::optional<std::string> v;
  QM_TRY(read_optional_text_into(st, i, v));
  return v;
}

Status read_text_into(const db::Statement& st, int i, std::string& out) {
  QM_ASSIGN_OR_RETURN(std::string_view v, read_text_view(st, i));
  out.assign(v);
  return Status::Ok();
}

Status read_optional_text_into(const db::Statement& st, int i, std::optional<std::string>& out) {
  if (st.column_is_null(i)) {
    out.reset();
    return Status::Ok();
  }
  QM_ASSIGN_OR_RETURN(std::string_view v, read_text_view(st, i));
  if (out) out->assign(v);
  else out.emplace(v);
  return Status::Ok();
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

Status read_note_meta(const db::Statement& st, records::NoteMeta& m) {
  // The read order is part of the contract: it decides which column an error names.
  QM_ASSIGN_OR_RETURN(m.is_pinned, read_flag(st, 4));
  QM_ASSIGN_OR_RETURN(m.is_liked, read_optional_flag(st, 13));
  QM_ASSIGN_OR_RETURN(m.is_bookmarked, read_optional_flag(st, 14));
  QM_TRY(read_text_into(st, 0, m.id));
  QM_TRY(read_optional_text_into(st, 7, m.thumbnail_src));
  QM_TRY(read_optional_text_into(st, 18, m.thumbnail_resource_id));
  QM_ASSIGN_OR_RETURN(m.shard_num, st.int64(24));
  QM_TRY(read_text_into(st, 1, m.title));
  QM_TRY(read_text_into(st, 2, m.tags));
  QM_TRY(read_text_into(st, 3, m.theme));
  QM_TRY(read_optional_text_into(st, 5, m.folio_id));
  QM_ASSIGN_OR_RETURN(m.sort_order, st.optional_int64(6));
  QM_ASSIGN_OR_RETURN(m.created_at, st.int64(8));
  QM_ASSIGN_OR_RETURN(m.updated_at, st.int64(9));
  QM_TRY(read_text_into(st, 10, m.preview));
  QM_TRY(read_optional_text_into(st, 11, m.member_folio_ids));
  QM_TRY(read_optional_text_into(st, 12, m.line_spacing));
  QM_TRY(read_optional_text_into(st, 15, m.label_ids));
  QM_TRY(read_optional_text_into(st, 16, m.facet_values));
  QM_ASSIGN_OR_RETURN(m.noteinfo_backfilled, st.int64(17));
  QM_TRY(read_optional_text_into(st, 19, m.thumbnail_mime));
  QM_TRY(read_optional_text_into(st, 20, m.encrypted_resources));
  QM_TRY(read_optional_text_into(st, 21, m.encrypted_resource_folders));
  QM_TRY(read_optional_text_into(st, 22, m.diary_pinned_at));
  QM_TRY(read_optional_text_into(st, 23, m.scheduled_at));
  QM_ASSIGN_OR_RETURN(m.trashed_at, st.optional_int64(25));
  QM_ASSIGN_OR_RETURN(m.thumbnail_explicit, st.optional_int64(26));
  return Status::Ok();
}

Result<records::NoteMeta> note_meta_from_row(const db::Statement& st) {
  records::NoteMeta m;
  QM_TRY(read_note_meta(st, m));
  return m;
}

}  // namespace quillmar::notes
