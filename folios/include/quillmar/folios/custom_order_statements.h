#pragma once
// The statements on `note_custom_order`, the hand-made orders of notes (and attachments)
// per scope. Scopes and member ids are opaque texts compared byte for byte; every value is
// bound. Thread safety: as the connection (one thread at a time).

#include <string>
#include <string_view>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

namespace quillmar::folios {

inline constexpr std::string_view kBacklinkScopePrefix = "bl:";

Result<std::vector<std::string>> query_custom_order(db::Connection& c, const std::string& scope);
// Replaces the whole scope by the list (positions 0, 1, ...); all of it or none of it.
Status save_custom_order_tx(db::Connection& c, const std::string& scope, const std::vector<std::string>& note_ids);
Status delete_custom_order_entry_sql(db::Connection& c, const std::string& note_id);
Status delete_custom_order_scope_sql(db::Connection& c, const std::string& scope);
// Distinct scopes that begin with `prefix` byte for byte, ascending; "empty_prefix" for "".
Result<std::vector<std::string>> query_custom_order_scopes(db::Connection& c, const std::string& prefix);
// Ok for a scope that begins with "bl:", else the unsupported-scope text.
Status check_backlink_scope(std::string_view scope);
Result<std::vector<records::CustomOrderRank>> query_custom_order_ranks(db::Connection& c, const std::string& scope);

}  // namespace quillmar::folios
