#pragma once
// The statements on the `folios` table (and the notebook's folio view defaults in `meta`):
// each takes the connection the command frame chose and answers its value or SQLite's
// message unchanged. Column names reach SQL only as constants of this file; every value
// is a bound parameter. Multi-row writes run as one transaction that leaves the table
// unchanged on failure.
// Thread safety: as the connection (one thread at a time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/records/result.h"

namespace quillmar::folios {

Result<std::vector<records::FolioRow>> query_folios(db::Connection& c);
// Keeps the stored view mode, sort mode and trash state of an existing row; inserts live.
Status upsert_folio_row(db::Connection& c, const records::FolioRow& row);
// Stores every value of the row, trash state and view settings included.
Status upsert_folio_row_with_trash_state(db::Connection& c, const records::FolioRow& row);

// The eleven values `update_folio_values_sql` writes; none stores NULL.
struct FolioValues {
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> emoji;
  std::optional<std::string> color;
  std::int64_t sort_order = 0;
  std::optional<std::string> encrypted_name_nonce;
  std::optional<std::string> encrypted_name_ciphertext;
  std::optional<std::string> encrypted_emoji_nonce;
  std::optional<std::string> encrypted_emoji_ciphertext;
  std::string updated_at;
  std::optional<std::int64_t> trashed_at;
};
Result<std::uint32_t> update_folio_values_sql(db::Connection& c, const std::string& folio_id, const FolioValues& v);

// A bound value: NULL, an integer or a text.
using ColumnValue = std::variant<std::monostate, std::int64_t, std::string>;
// A checked column (a constant of this file) and its value.
struct ColumnAssignment {
  std::string_view column;
  ColumnValue value;
};
// The fixed name of one of the nine value columns, or "無効なフォリオ列名: {name}".
Result<std::string_view> folio_value_column(std::string_view column);
// Checks the column and picks the value of one item. A text for `sort_order` is refused
// ("無効なフォリオ列値: sort_order"): stored as text it would fail every later load.
Result<ColumnAssignment> folio_column_assignment(const records::FolioColumnUpdate& item);
// `assignments` is never empty.
Result<std::uint32_t> update_folio_value_columns_sql(db::Connection& c,
                                                     const std::vector<ColumnAssignment>& assignments,
                                                     const std::string& folio_id);

// `bump` none counts as true.
Status update_folio_pinned_sql(db::Connection& c, const std::string& folio_id,
                               const std::optional<std::string>& pinned_json, std::optional<bool> bump,
                               const std::string& stamp);
// A folio id selects the folio row; none writes the notebook defaults (nothing when both
// modes are none).
Status update_folio_view_settings_sql(db::Connection& c, const std::optional<std::string>& folio_id,
                                      const std::optional<std::string>& view_mode,
                                      const std::optional<std::string>& sort_mode, const std::string& stamp);

// Positions are list indexes; answers the ids whose row changed, in list order.
Result<std::vector<std::string>> reorder_folios_tx(db::Connection& c, const std::vector<std::string>& ordered_ids,
                                                   const std::string& stamp);

// Trashes a live folio (a time) or restores a trashed one (none); 0 when already there.
Result<std::uint32_t> set_folio_trashed_at_sql(db::Connection& c, const std::string& folio_id,
                                               std::optional<std::int64_t> trashed_at, const std::string& stamp);

// Deletes a trashed root with every folio below it; answers the deleted ids in walk order
// (empty when the root is missing or live).
Result<std::vector<std::string>> purge_trashed_folio_tx(db::Connection& c, const std::string& root_id);
// Deletes exactly the listed folios, not their children.
Status delete_folios_tx(db::Connection& c, const std::vector<std::string>& ids);

}  // namespace quillmar::folios
