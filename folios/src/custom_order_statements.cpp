/*
 * Stores hand-made note orders in note_custom_order, where a row gives one note's position within
 * one scope. Saving replaces a scope's rows as a whole, and the queries read them back as ordered
 * ids, as id and rank pairs, or as the list of scopes in use. Ranks are given out only for scopes
 * that start with kBacklinkScopePrefix.
 */
#include "quillmar/folios/custom_order_statements.h"

#include "quillmar/db/row_mappers.h"
#include "quillmar/db/transaction.h"

namespace quillmar::folios {

// A scope without rows gives an empty list, not an error.
Result<std::vector<std::string>> query_custom_order(db::Connection& c, const std::string& scope) {
  QM_ASSIGN_OR_RETURN(auto s,
                      c.prepare("SELECT note_id FROM note_custom_order WHERE scope = ?1 ORDER BY sort_order ASC"));
  QM_TRY(s.bind_text(1, scope));
  return db::collect_rows<std::string>(s, &db::map_first_text);
}

Status save_custom_order_tx(db::Connection& c, const std::string& scope, const std::vector<std::string>& note_ids) {
  return db::in_transaction(c, "BEGIN DEFERRED", [&]() -> Status {
    // Old rows must go first, or notes missing from the new list would stay in the scope. Sharing
    // the transaction with the inserts makes this one replacement.
    QM_TRY(delete_custom_order_scope_sql(c, scope));
    QM_ASSIGN_OR_RETURN(auto s,
                        c.prepare("INSERT INTO note_custom_order (note_id, scope, sort_order) VALUES (?1, ?2, ?3)"));
    for (std::size_t i = 0; i < note_ids.size(); ++i) {
      // SQLite refuses new bindings on a statement that has run until it is reset.
      QM_TRY(s.reset());
      QM_TRY(s.bind_text(1, note_ids[i]));
      QM_TRY(s.bind_text(2, scope));
      // Positions count from 0: saving a, b, c stores 0, 1, 2.
      QM_TRY(s.bind_int64(3, static_cast<std::int64_t>(i)));
      QM_TRY(s.run());
    }
    return Status::Ok();
  });
}

// Leaves a gap in the positions, such as 0, 2 after removing the middle of three; reading still
// works because it only sorts by them.
Status delete_custom_order_entry_sql(db::Connection& c, const std::string& note_id) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("DELETE FROM note_custom_order WHERE note_id = ?1"));
  QM_TRY(s.bind_text(1, note_id));
  return s.run();
}

Status delete_custom_order_scope_sql(db::Connection& c, const std::string& scope) {
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("DELETE FROM note_custom_order WHERE scope = ?1"));
  QM_TRY(s.bind_text(1, scope));
  return s.run();
}

Result<std::vector<std::string>> query_custom_order_scopes(db::Connection& c, const std::string& prefix) {
  // An empty prefix would become the pattern "%" and match all scopes.
  if (prefix.empty()) return Status::Error("empty_prefix");
  std::string pattern;
  for (char ch : prefix) {
    // Escapes LIKE's wildcards and the escape character itself, so they match literally: a_b
    // becomes a\_b, then a\_b% with the closing wildcard.
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT DISTINCT scope FROM note_custom_order WHERE scope LIKE ?1 ESCAPE '\\' "
                                        "ORDER BY scope ASC"));
  QM_TRY(s.bind_text(1, pattern));
  std::vector<std::string> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto scope, s.text(0));
    // LIKE folds ASCII case; the match must be exact.
    if (scope.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(scope));
  }
  return out;
}

Status check_backlink_scope(std::string_view scope) {
  // substr shortens its count to the text's length, so a scope shorter than the prefix simply
  // compares unequal.
  if (scope.substr(0, kBacklinkScopePrefix.size()) == kBacklinkScopePrefix) return Status::Ok();
  return Status::Error("unsupported_scope: ranks are only available for '" + std::string(kBacklinkScopePrefix) +
                       "' scopes");
}

Result<std::vector<records::CustomOrderRank>> query_custom_order_ranks(db::Connection& c, const std::string& scope) {
  QM_TRY(check_backlink_scope(scope));
  // Rows come in no set order; each carries its sort_order for the caller to sort by.
  QM_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT note_id, sort_order FROM note_custom_order WHERE scope = ?1"));
  QM_TRY(s.bind_text(1, scope));
  return db::collect_rows<records::CustomOrderRank>(s,
                                                    [](const db::Statement& row) -> Result<records::CustomOrderRank> {
                                                      records::CustomOrderRank r;
                                                      QM_ASSIGN_OR_RETURN(r.note_id, row.text(0));
                                                      QM_ASSIGN_OR_RETURN(r.sort_order, row.int64(1));
                                                      return r;
                                                    });
}

}  // namespace quillmar::folios
