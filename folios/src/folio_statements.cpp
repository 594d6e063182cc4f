/*
 * Reads and changes the folios table, plus the default view settings kept in meta. Full rows
 * travel through read_folio and bind_folio_row, whose positions must agree with the SQL constants;
 * narrower updates build or pick their own statement. Functions that report a count or changed ids
 * take it from the connection right after the statement has run. Stamps are passed in by the
 * caller, so nothing here reads the clock. Work that needs several statements runs inside
 * db::in_transaction.
 */
#include "quillmar/folios/folio_statements.h"

#include <fmt/format.h>

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "id_list.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/transaction.h"

namespace quillmar::folios {
namespace {

using records::FolioRow;

// read_folio reads these columns by position, so add or move a column in both places.
constexpr const char* kSelectFolios =
    "SELECT id, notebook_id, name, parent_id, emoji, color, pinned_note_ids, encrypted_name_nonce, "
    "encrypted_name_ciphertext, encrypted_emoji_nonce, encrypted_emoji_ciphertext, sort_order, created_at, "
    "updated_at, view_mode, sort_mode, trashed_at FROM folios ORDER BY sort_order ASC";

// On conflict, view_mode and sort_mode keep their stored values although the insert part supplies
// them, and trashed_at is not mentioned at all. Saving a folio this way therefore neither restores
// it from the trash nor resets how it is shown.
constexpr const char* kUpsertKeepingState =
    "INSERT INTO folios (id, notebook_id, name, parent_id, emoji, color, pinned_note_ids, encrypted_name_nonce, "
    "encrypted_name_ciphertext, encrypted_emoji_nonce, encrypted_emoji_ciphertext, sort_order, created_at, "
    "updated_at, view_mode, sort_mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16) ON CONFLICT(id) DO UPDATE SET notebook_id = excluded.notebook_id, name = excluded.name, parent_id = "
    "excluded.parent_id, emoji = excluded.emoji, color = excluded.color, pinned_note_ids = "
    "excluded.pinned_note_ids, encrypted_name_nonce = excluded.encrypted_name_nonce, encrypted_name_ciphertext = "
    "excluded.encrypted_name_ciphertext, encrypted_emoji_nonce = excluded.encrypted_emoji_nonce, "
    "encrypted_emoji_ciphertext = excluded.encrypted_emoji_ciphertext, sort_order = excluded.sort_order, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at";

// Adds ?17 for trashed_at and overwrites it together with both modes on conflict, so a row with no
// trash time restores a trashed folio. Parameters ?1 to ?16 match the other upsert, which lets
// both use bind_folio_row.
constexpr const char* kUpsertWithTrashState =
    "INSERT INTO folios (id, notebook_id, name, parent_id, emoji, color, pinned_note_ids, encrypted_name_nonce, "
    "encrypted_name_ciphertext, encrypted_emoji_nonce, encrypted_emoji_ciphertext, sort_order, created_at, "
    "updated_at, view_mode, sort_mode, trashed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17) ON CONFLICT(id) DO UPDATE SET notebook_id = excluded.notebook_id, name = excluded.name, "
    "parent_id = excluded.parent_id, emoji = excluded.emoji, color = excluded.color, pinned_note_ids = "
    "excluded.pinned_note_ids, encrypted_name_nonce = excluded.encrypted_name_nonce, encrypted_name_ciphertext = "
    "excluded.encrypted_name_ciphertext, encrypted_emoji_nonce = excluded.encrypted_emoji_nonce, "
    "encrypted_emoji_ciphertext = excluded.encrypted_emoji_ciphertext, sort_order = excluded.sort_order, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, view_mode = excluded.view_mode, "
    "sort_mode = excluded.sort_mode, trashed_at = excluded.trashed_at";

// The only column names the column update may put into SQL.
constexpr std::array<std::string_view, 9> kValueColumns = {"name",
                                                           "emoji",
                                                           "color",
                                                           "parent_id",
                                                           "sort_order",
                                                           "encrypted_name_nonce",
                                                           "encrypted_name_ciphertext",
                                                           "encrypted_emoji_nonce",
                                                           "encrypted_emoji_ciphertext"};
// The one listed column that refuses text; see folio_column_assignment.
constexpr std::string_view kIntegerValueColumn = "sort_order";

// SQLite keeps the count of the latest completed INSERT, UPDATE or DELETE, so call this straight
// after run(), before another write on the same connection.
std::uint32_t changed_rows(db::Connection& c) { return static_cast<std::uint32_t>(c.changes()); }

// Follows the column order of kSelectFolios. Columns count from 0 here while parameters count from
// 1 in bind_folio_row, so sort_order is 11 here and 12 there.
Result<FolioRow> read_folio(const db::Statement& s) {
  FolioRow r;
  QM_ASSIGN_OR_RETURN(r.id, s.text(0));
  QM_ASSIGN_OR_RETURN(r.notebook_id, s.text(1));
  QM_ASSIGN_OR_RETURN(r.name, s.text(2));
  QM_ASSIGN_OR_RETURN(r.parent_id, s.optional_text(3));
  QM_ASSIGN_OR_RETURN(r.emoji, s.optional_text(4));
  QM_ASSIGN_OR_RETURN(r.color, s.optional_text(5));
  QM_ASSIGN_OR_RETURN(r.pinned_note_ids, s.optional_text(6));
  QM_ASSIGN_OR_RETURN(r.encrypted_name_nonce, s.optional_text(7));
  QM_ASSIGN_OR_RETURN(r.encrypted_name_ciphertext, s.optional_text(8));
  QM_ASSIGN_OR_RETURN(r.encrypted_emoji_nonce, s.optional_text(9));
  QM_ASSIGN_OR_RETURN(r.encrypted_emoji_ciphertext, s.optional_text(10));
  QM_ASSIGN_OR_RETURN(r.sort_order, s.int64(11));
  QM_ASSIGN_OR_RETURN(r.created_at, s.text(12));
  QM_ASSIGN_OR_RETURN(r.updated_at, s.text(13));
  QM_ASSIGN_OR_RETURN(r.view_mode, s.optional_text(14));
  QM_ASSIGN_OR_RETURN(r.sort_mode, s.optional_text(15));
  QM_ASSIGN_OR_RETURN(r.trashed_at, s.optional_int64(16));
  return r;
}

// Binds the sixteen parameters common to both upserts. trashed_at is left to the caller, as only
// kUpsertWithTrashState has a place for it.
Status bind_folio_row(db::Statement& s, const FolioRow& r) {
  QM_TRY(s.bind_text(1, r.id));
  QM_TRY(s.bind_text(2, r.notebook_id));
  QM_TRY(s.bind_text(3, r.name));
  QM_TRY(s.bind_optional_text(4, r.parent_id));
  QM_TRY(s.bind_optional_text(5, r.emoji));
  QM_TRY(s.bind_optional_text(6, r.color));
  QM_TRY(s.bind_optional_text(7, r.pinned_note_ids));
  QM_TRY(s.bind_optional_text(8, r.encrypted_name_nonce));
  QM_TRY(s.bind_optional_text(9, r.encrypted_name_ciphertext));
  QM_TRY(s.bind_optional_text(10, r.encrypted_emoji_nonce));
  QM_TRY(s.bind_optional_text(11, r.encrypted_emoji_ciphertext));
  QM_TRY(s.bind_int64(12, r.sort_order));
  QM_TRY(s.bind_text(13, r.created_at));
  QM_TRY(s.bind_text(14, r.updated_at));
  QM_TRY(s.bind_optional_text(15, r.view_mode));
  return s.bind_optional_text(16, r.sort_mode);
}

// A ColumnValue holding neither an integer nor text is the "no value" case and is written as NULL.
Status bind_value(db::Statement& s, int index, const ColumnValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return s.bind_int64(index, *i);
  if (const auto* t = std::get_if<std::string>(&v)) return s.bind_text(index, *t);
  return s.bind_null(index);
}

// Writes a setting and then the time it was set. Each SQL text must have a single parameter, ?1.
// It opens no transaction itself; the caller's keeps the two writes together.
Status run_meta_pair(db::Connection& c, const char* value_sql, const std::string& value, const char* stamp_sql,
                     const std::string& stamp) {
  QM_ASSIGN_OR_RETURN(auto v, c.prepare(value_sql));
  QM_TRY(v.bind_text(1, value));
  QM_TRY(v.run());
  QM_ASSIGN_OR_RETURN(auto t, c.prepare(stamp_sql));
  QM_TRY(t.bind_text(1, stamp));
  return t.run();
}

}  // namespace

Result<std::vector<FolioRow>> query_folios(db::Connection& c) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare(kSelectFolios));
  return db::collect_rows<FolioRow>(s, &read_folio);
}

Status upsert_folio_row(db::Connection& c, const FolioRow& row) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare(kUpsertKeepingState));
  QM_TRY(bind_folio_row(s, row));
  return s.run();
}

// Unlike upsert_folio_row, takes the trash time and both modes from `row` even when the folio
// exists.
Status upsert_folio_row_with_trash_state(db::Connection& c, const FolioRow& row) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare(kUpsertWithTrashState));
  QM_TRY(bind_folio_row(s, row));
  QM_TRY(s.bind_optional_int64(17, row.trashed_at));
  return s.run();
}

// Writes all eleven columns, so an empty optional in `v` clears the stored value. The result is 0
// when no folio has this id.
Result<std::uint32_t> update_folio_values_sql(db::Connection& c, const std::string& folio_id, const FolioValues& v) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE folios SET name = ?1, parent_id = ?2, emoji = ?3, color = ?4, "
                                        "sort_order = ?5, encrypted_name_nonce = ?6, encrypted_name_ciphertext = ?7, "
                                        "encrypted_emoji_nonce = ?8, encrypted_emoji_ciphertext = ?9, updated_at = "
                                        "?10, trashed_at = ?11 WHERE id = ?12"));
  QM_TRY(s.bind_text(1, v.name));
  QM_TRY(s.bind_optional_text(2, v.parent_id));
  QM_TRY(s.bind_optional_text(3, v.emoji));
  QM_TRY(s.bind_optional_text(4, v.color));
  QM_TRY(s.bind_int64(5, v.sort_order));
  QM_TRY(s.bind_optional_text(6, v.encrypted_name_nonce));
  QM_TRY(s.bind_optional_text(7, v.encrypted_name_ciphertext));
  QM_TRY(s.bind_optional_text(8, v.encrypted_emoji_nonce));
  QM_TRY(s.bind_optional_text(9, v.encrypted_emoji_ciphertext));
  QM_TRY(s.bind_text(10, v.updated_at));
  QM_TRY(s.bind_optional_int64(11, v.trashed_at));
  QM_TRY(s.bind_text(12, folio_id));
  QM_TRY(s.run());
  return changed_rows(c);
}

Result<std::string_view> folio_value_column(std::string_view column) {
  for (std::string_view known : kValueColumns) {
    // Returns the view from the constant table and not the argument. The result stays valid after
    // the caller's string is gone, and only names spelled in this source can reach the SQL text.
    if (known == column) return known;
  }
  return Status::Error("無効なフォリオ列名: " + std::string(column));
}

Result<ColumnAssignment> folio_column_assignment(const records::FolioColumnUpdate& item) {
  QM_ASSIGN_OR_RETURN(std::string_view column, folio_value_column(item.column));
  // Starts as "no value", so an item that carries none sets its column to NULL.
  ColumnAssignment a{column, std::monostate{}};
  // is_int decides which field counts: when it is set, value_text is ignored even if value_int is
  // empty.
  if (item.is_int) {
    if (item.value_int) a.value = *item.value_int;
  } else if (item.value_text) {
    // Text in sort_order would break the integer reads and comparisons made on that column, so it
    // is refused before any SQL is built.
    if (column == kIntegerValueColumn) return Status::Error("無効なフォリオ列値: " + std::string(column));
    a.value = *item.value_text;
  }
  return a;
}

// Needs at least one assignment, since an empty SET clause is not valid SQL. Column names go into
// the text because SQL cannot bind them, so they must come from folio_value_column; values and the
// id are bound.
Result<std::uint32_t> update_folio_value_columns_sql(db::Connection& c,
                                                     const std::vector<ColumnAssignment>& assignments,
                                                     const std::string& folio_id) {
  std::string pieces;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) pieces += ", ";
    // Parameters count from 1 and the id takes the next free number. Assignments to name and color
    // give "name = ?1, color = ?2" with the id as ?3.
    pieces += fmt::format("{} = ?{}", assignments[i].column, i + 1);
  }
  QM_ASSIGN_OR_RETURN(auto s,
                      c.prepare(fmt::format("UPDATE folios SET {} WHERE id = ?{}", pieces, assignments.size() + 1)));
  // Must number the values just as the SET clause did above.
  for (std::size_t i = 0; i < assignments.size(); ++i)
    QM_TRY(bind_value(s, static_cast<int>(i + 1), assignments[i].value));
  QM_TRY(s.bind_text(static_cast<int>(assignments.size() + 1), folio_id));
  QM_TRY(s.run());
  return changed_rows(c);
}

Status update_folio_pinned_sql(db::Connection& c, const std::string& folio_id,
                               const std::optional<std::string>& pinned_json, std::optional<bool> bump,
                               const std::string& stamp) {
  // A missing flag counts as true, so the stamp moves unless the caller passes false. An empty
  // pinned_json clears the pinned list in both branches.
  if (bump.value_or(true)) {
    QM_ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE folios SET pinned_note_ids = ?1, updated_at = ?2 WHERE id = ?3"));
    QM_TRY(s.bind_optional_text(1, pinned_json));
    QM_TRY(s.bind_text(2, stamp));
    QM_TRY(s.bind_text(3, folio_id));
    return s.run();
  }
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE folios SET pinned_note_ids = ?1 WHERE id = ?2"));
  QM_TRY(s.bind_optional_text(1, pinned_json));
  QM_TRY(s.bind_text(2, folio_id));
  return s.run();
}

Status update_folio_view_settings_sql(db::Connection& c, const std::optional<std::string>& folio_id,
                                      const std::optional<std::string>& view_mode,
                                      const std::optional<std::string>& sort_mode, const std::string& stamp) {
  if (folio_id) {
    // COALESCE keeps the stored mode where the argument is NULL, so one mode can change alone, but
    // neither can be cleared this way. updated_at moves even if both are missing.
    QM_ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE folios SET view_mode = COALESCE(?1, view_mode), sort_mode = "
                                          "COALESCE(?2, sort_mode), updated_at = ?3 WHERE id = ?4"));
    QM_TRY(s.bind_optional_text(1, view_mode));
    QM_TRY(s.bind_optional_text(2, sort_mode));
    QM_TRY(s.bind_text(3, stamp));
    QM_TRY(s.bind_text(4, *folio_id));
    return s.run();
  }
  // With no default to write, returns before taking the write lock.
  if (!view_mode && !sort_mode) return Status::Ok();
  // IMMEDIATE takes SQLite's write lock at the start, so waiting for another writer happens before
  // the first statement and not halfway through.
  return db::in_transaction(c, "BEGIN IMMEDIATE", [&]() -> Status {
    // Each default has its own stamp key, so changing one mode does not make the other look newly
    // set.
    if (view_mode) {
      QM_TRY(run_meta_pair(c, "INSERT OR REPLACE INTO meta (key, value) VALUES ('default_view_mode', ?1)", *view_mode,
                           "INSERT OR REPLACE INTO meta (key, value) VALUES ('default_view_mode_updated_at', ?1)",
                           stamp));
    }
    if (sort_mode) {
      QM_TRY(run_meta_pair(c, "INSERT OR REPLACE INTO meta (key, value) VALUES ('default_sort_mode', ?1)", *sort_mode,
                           "INSERT OR REPLACE INTO meta (key, value) VALUES ('default_sort_mode_updated_at', ?1)",
                           stamp));
    }
    return Status::Ok();
  });
}

// Stored a=0, b=1, c=2 with the new order a, c, b: a is untouched, c moves to 1, b to 2, and the
// result is c, b. Folios not listed keep their sort_order. A repeated id ends at its last position
// and may be reported twice.
Result<std::vector<std::string>> reorder_folios_tx(db::Connection& c, const std::vector<std::string>& ordered_ids,
                                                   const std::string& stamp) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> changed;
    // Skips rows already in place, so their updated_at does not move. The IS NULL test is needed
    // because NULL <> ?1 is not true in SQL, and a row without an order would never get one.
    QM_ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE folios SET sort_order = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                          "(sort_order IS NULL OR sort_order <> ?1)"));
    for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
      QM_TRY(s.reset());
      QM_TRY(s.bind_int64(1, static_cast<std::int64_t>(i)));
      QM_TRY(s.bind_text(2, stamp));
      QM_TRY(s.bind_text(3, ordered_ids[i]));
      QM_TRY(s.run());
      // The count belongs to the update just run; 0 means an unknown id or an unchanged position.
      if (c.changes() != 0) changed.push_back(ordered_ids[i]);
    }
    return changed;
  });
}

Result<std::uint32_t> set_folio_trashed_at_sql(db::Connection& c, const std::string& folio_id,
                                               std::optional<std::int64_t> trashed_at, const std::string& stamp) {
  if (trashed_at) {
    QM_ASSIGN_OR_RETURN(
        auto s, c.prepare("UPDATE folios SET trashed_at = ?1, updated_at = ?2 WHERE id = ?3 AND trashed_at IS NULL"));
    QM_TRY(s.bind_int64(1, *trashed_at));
    QM_TRY(s.bind_text(2, stamp));
    QM_TRY(s.bind_text(3, folio_id));
    QM_TRY(s.run());
    return changed_rows(c);
  }
  QM_ASSIGN_OR_RETURN(
      auto s,
      c.prepare("UPDATE folios SET trashed_at = NULL, updated_at = ?1 WHERE id = ?2 AND trashed_at IS NOT NULL"));
  QM_TRY(s.bind_text(1, stamp));
  QM_TRY(s.bind_text(2, folio_id));
  QM_TRY(s.run());
  return changed_rows(c);
}

// Removes a trashed folio with all its descendants, whether or not those carry a trash time
// themselves. The check, the walk and the deletes share one transaction, so they work on the same
// tree.
Result<std::vector<std::string>> purge_trashed_folio_tx(db::Connection& c, const std::string& root_id) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> purged;
    {
      QM_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT trashed_at FROM folios WHERE id = ?1"));
      QM_TRY(s.bind_text(1, root_id));
      QM_ASSIGN_OR_RETURN(bool row, s.step());
      // An unknown root, or below one that is not trashed, ends with an empty list and no deletes.
      if (!row) return purged;
      QM_ASSIGN_OR_RETURN(auto trashed, s.optional_int64(0));
      if (!trashed) return purged;
    }
    // Maps a parent id to its children's ids. One pass over the table builds it, which saves a
    // query per folio during the walk.
    std::unordered_map<std::string, std::vector<std::string>> children;
    {
      QM_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT id, parent_id FROM folios"));
      for (;;) {
        QM_ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        QM_ASSIGN_OR_RETURN(auto id, s.text(0));
        QM_ASSIGN_OR_RETURN(auto parent, s.optional_text(1));
        // Folios without a parent are left out: they are nobody's child, and the root is put on
        // the stack directly.
        if (parent) children[*parent].push_back(std::move(id));
      }
    }
    // An explicit stack and a visited set: the links may form cycles or name the folio itself.
    std::unordered_set<std::string> visited;
    // Example: A holds B and C, and B holds D. A is popped and pushes B and C; C is popped, then
    // B, which pushes D. The result is A, C, B, D, with each parent ahead of its children.
    std::vector<std::string> stack{root_id};
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      // insert both tests and marks, so an id enters `purged` once.
      if (!visited.insert(id).second) continue;
      purged.push_back(id);
      auto it = children.find(id);
      if (it == children.end()) continue;
      for (const auto& child : it->second) {
        // If A and B name each other as parent, B finds A already visited here and the walk ends.
        if (!visited.count(child)) stack.push_back(child);
      }
    }
    QM_TRY(run_for_each_id(c, "DELETE FROM folios WHERE id = ?1", purged));
    return purged;
  });
}

// Deletes exactly the listed ids. It does not look for descendants or ask whether a folio is in
// the trash, as purge_trashed_folio_tx does.
Status delete_folios_tx(db::Connection& c, const std::vector<std::string>& ids) {
  return db::in_transaction(c, "BEGIN DEFERRED",
                            [&]() -> Status { return run_for_each_id(c, "DELETE FROM folios WHERE id = ?1", ids); });
}

}  // namespace quillmar::folios
