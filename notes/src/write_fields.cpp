/*
 * Updates single metadata columns of existing notes, either one named field at a time or a fixed
 * group in one statement. Caller-supplied field names are first looked up in a constant table,
 * which yields the column name and tells whether the value is a flag or text. Named-field writes
 * store NULL for an absent value, while the grouped update keeps what is stored. Batches resolve
 * their names before the transaction begins.
 */
#include "quillmar/notes/write_fields.h"

#include <array>
#include <string_view>

#include "quillmar/notes/write_batch.h"

namespace quillmar::notes {
namespace {

// flag picks the value that is bound: value_bool as 0 or 1 when true, value_text otherwise. The
// table's declared size must equal its number of entries, since a missing one would leave a null
// name for find_field to compare.
struct WhitelistedField {
  const char* name;
  bool flag;
};

// The only columns these writes may name; the statement text is built from these
// constants, never from the caller's field text.
constexpr std::array<WhitelistedField, 11> kFields = {{
    {"title", false},
    {"tags", false},
    {"folio_id", false},
    {"member_folio_ids", false},
    {"line_spacing", false},
    {"is_liked", true},
    {"is_bookmarked", true},
    {"label_ids", false},
    {"facet_values", false},
    {"diary_pinned_at", false},
    {"scheduled_at", false},
}};

const WhitelistedField* find_field(const std::string& field) {
  for (const auto& f : kFields) {
    if (field == f.name) return &f;
  }
  return nullptr;
}

Status unknown_field(const std::string& field) { return Status::Error("無効なフィールド名: " + field); }

std::optional<std::int64_t> flag_value(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

// A column name cannot be a bound parameter, so it is spliced in from the resolved entry; value
// and id are bound. An absent value sets the column to NULL.
Status run_field_update(db::Connection& c, const ResolvedMetaField& e) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(std::string("UPDATE notes SET ") + e.column + " = ?1 WHERE id = ?2"));
  if (e.flag) {
    QM_TRY(st.bind_optional_int64(1, flag_value(e.value_bool)));
  } else {
    QM_TRY(st.bind_optional_text(1, e.value_text));
  }
  QM_TRY(st.bind_text(2, e.note_id));
  return st.run();
}

// An absent value binds NULL and COALESCE then keeps the stored one, so this statement can change
// these columns but cannot clear them.
constexpr std::string_view kNoteinfoMetaSql =
    "UPDATE notes SET member_folio_ids = COALESCE(?2, member_folio_ids), line_spacing = COALESCE(?3, line_spacing), "
    "is_liked = COALESCE(?4, is_liked), is_bookmarked = COALESCE(?5, is_bookmarked), label_ids = COALESCE(?6, "
    "label_ids), facet_values = COALESCE(?7, facet_values), diary_pinned_at = COALESCE(?8, diary_pinned_at), "
    "scheduled_at = COALESCE(?9, scheduled_at) WHERE id = ?1";

// The two-argument MAX keeps the level from going down: stored 2 with a given 1 stays 2.
constexpr std::string_view kBackfilledSql =
    "UPDATE notes SET noteinfo_backfilled = MAX(noteinfo_backfilled, ?2) WHERE id = ?1";

}  // namespace

Result<const char*> noteinfo_field_column(const std::string& field) {
  const WhitelistedField* f = find_field(field);
  if (f == nullptr) return unknown_field(field);
  return f->name;
}

// One unknown name fails the whole list before anything is written. The column pointers refer to
// string literals, so they stay valid after this call.
Result<std::vector<ResolvedMetaField>> resolve_meta_fields(std::vector<records::MetaFieldApply> updates) {
  std::vector<ResolvedMetaField> out;
  out.reserve(updates.size());
  for (auto& u : updates) {
    const WhitelistedField* f = find_field(u.field);
    if (f == nullptr) return unknown_field(u.field);
    out.push_back({std::move(u.note_id), f->name, f->flag, std::move(u.value_text), u.value_bool});
  }
  return out;
}

// Returns the number of rows matched, so 0 means no note has this id; writing an equal value still
// counts as 1.
Result<std::int64_t> update_noteinfo_field_sql(db::Connection& c, const std::string& field, const std::string& note_id,
                                               const std::optional<std::string>& value_text,
                                               const std::optional<bool>& value_bool) {
  const WhitelistedField* f = find_field(field);
  if (f == nullptr) return unknown_field(field);
  QM_TRY(run_field_update(c, {note_id, f->name, f->flag, value_text, value_bool}));
  return c.changes();
}

// The first failing update returns early and the guard rolls back the earlier ones.
Status apply_meta_fields_tx(db::Connection& c, const std::vector<ResolvedMetaField>& entries) {
  QM_TRY(c.exec("BEGIN DEFERRED"));
  db::RollbackUnlessCommitted tx(c);
  for (const auto& e : entries) QM_TRY(run_field_update(c, e));
  return tx.commit();
}

Status apply_noteinfo_meta_tx(db::Connection& c, const std::vector<records::NoteinfoMetaUpdate>& updates) {
  return run_batch(c, kNoteinfoMetaSql, updates, [](db::Statement& st, const records::NoteinfoMetaUpdate& u) {
    QM_TRY(st.bind_text(1, u.id));
    QM_TRY(st.bind_optional_text(2, u.member_folio_ids));
    QM_TRY(st.bind_optional_text(3, u.line_spacing));
    QM_TRY(st.bind_optional_int64(4, flag_value(u.is_liked)));
    QM_TRY(st.bind_optional_int64(5, flag_value(u.is_bookmarked)));
    QM_TRY(st.bind_optional_text(6, u.label_ids));
    QM_TRY(st.bind_optional_text(7, u.facet_values));
    QM_TRY(st.bind_optional_text(8, u.diary_pinned_at));
    return st.bind_optional_text(9, u.scheduled_at);
  });
}

Status bulk_update_noteinfo_backfilled_tx(db::Connection& c, const std::vector<std::string>& note_ids,
                                          std::int64_t level) {
  return run_batch(c, kBackfilledSql, note_ids, [level](db::Statement& st, const std::string& id) {
    QM_TRY(st.bind_text(1, id));
    return st.bind_int64(2, level);
  });
}

}  // namespace quillmar::notes
