/*
 * Builds a report on an open notebook database: its schema, its content digest, the row count of
 * each listed table and several counts about notes, links and ordering. The schema is loaded
 * first, and later queries are chosen from it, so a database lacking some table or column still
 * gets a report. The last pass looks for encrypted column pairs outside the known ones. Any query
 * that fails ends the whole inspection with its error.
 */
#include "quillmar/clone/inspect_db.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/clone/preserve_digest.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/schema_info.h"

namespace quillmar::clone {
namespace {

constexpr std::string_view kEncPrefix = "encrypted_";
constexpr std::string_view kNonceSuffix = "_nonce";

const records::SchemaTableInfo* find_table(const records::SchemaInfo& schema, std::string_view name) {
  auto it = std::find_if(schema.tables.begin(), schema.tables.end(), [&](const auto& t) { return t.name == name; });
  return it == schema.tables.end() ? nullptr : &*it;
}

bool has_column(const records::SchemaInfo& schema, std::string_view table, std::string_view column) {
  const auto* t = find_table(schema, table);
  return t != nullptr &&
         std::any_of(t->columns.begin(), t->columns.end(), [&](const auto& c) { return c.name == column; });
}

// The stems of the table's nonce columns that have their ciphertext partner, ascending.
std::vector<std::string> paired_stems(const records::SchemaTableInfo& table) {
  std::set<std::string_view> names;
  for (const auto& c : table.columns) names.insert(c.name);
  std::vector<std::string> stems;
  for (const auto& c : table.columns) {
    std::string_view n = c.name;
    // The prefix has 10 characters and the suffix 6, so 16 is the least length that holds both.
    // "encrypted_nonce" has 15 and passes both text tests by sharing an underscore; without the
    // length test the subtraction below would wrap around. "encrypted_body_nonce" has 20, which
    // leaves the 4 characters of "body".
    if (n.size() < kEncPrefix.size() + kNonceSuffix.size() || !n.starts_with(kEncPrefix) ||
        !n.ends_with(kNonceSuffix))
      continue;
    std::string stem(n.substr(kEncPrefix.size(), n.size() - kEncPrefix.size() - kNonceSuffix.size()));
    if (names.count("encrypted_" + stem + "_ciphertext") != 0) stems.push_back(std::move(stem));
  }
  // Sorting keeps the report independent of the order in which the columns were declared.
  std::sort(stems.begin(), stems.end());
  return stems;
}

// The pairs the program itself writes.
bool known_pair(std::string_view table, std::string_view stem) {
  return table == "folios" && (stem == "name" || stem == "emoji");
}

}  // namespace

Result<records::DbInspectReport> inspect_db(db::Connection& conn) {
  records::DbInspectReport r;
  QM_ASSIGN_OR_RETURN(r.schema, db::load_schema_info(conn));
  QM_ASSIGN_OR_RETURN(r.digest, compute_preserve_digest(conn, "main"));
  for (const auto& t : r.schema.tables) {
    QM_ASSIGN_OR_RETURN(r.row_counts[t.name], conn.query_int64("SELECT COUNT(*) FROM " + db::quote_sql_identifier(t.name)));
  }
  // A query naming a missing column would fail and take the whole report with it, so the column is
  // looked up first. When it is absent the count keeps its initial value.
  if (has_column(r.schema, "notes", "trashed_at")) {
    QM_ASSIGN_OR_RETURN(r.trashed_note_count, conn.query_int64("SELECT COUNT(*) FROM notes WHERE trashed_at IS NOT NULL"));
    // Nested because the subquery also reads notes.trashed_at.
    if (has_column(r.schema, "note_links", "source_id")) {
      QM_ASSIGN_OR_RETURN(r.trashed_origin_link_count,
                          conn.query_int64("SELECT COUNT(*) FROM note_links WHERE source_id IN "
                                           "(SELECT id FROM notes WHERE trashed_at IS NOT NULL)"));
    }
  }
  if (has_column(r.schema, "note_custom_order", "scope")) {
    QM_ASSIGN_OR_RETURN(r.res_scope_order_count,
                        conn.query_int64("SELECT COUNT(*) FROM note_custom_order WHERE scope LIKE 'res:%'"));
  }
  if (has_column(r.schema, "meta", "key")) {
    QM_ASSIGN_OR_RETURN(r.meta_keys, db::list_meta_keys(conn));
  }
  for (const auto& t : r.schema.tables) {
    for (std::string& stem : paired_stems(t)) {
      if (known_pair(t.name, stem)) continue;
      const std::string nonce = db::quote_sql_identifier("encrypted_" + stem + "_nonce");
      const std::string cipher = db::quote_sql_identifier("encrypted_" + stem + "_ciphertext");
      // Counts rows where at least one half of the pair is set: a row with both halves counts
      // once, and a row with just a nonce counts too.
      QM_ASSIGN_OR_RETURN(std::int64_t cells,
                          conn.query_int64("SELECT COUNT(*) FROM " + db::quote_sql_identifier(t.name) + " WHERE " +
                                           nonce + " IS NOT NULL OR " + cipher + " IS NOT NULL"));
      r.unknown_encrypted_columns.push_back({t.name, std::move(stem), cells});
    }
  }
  return r;
}

}  // namespace quillmar::clone
