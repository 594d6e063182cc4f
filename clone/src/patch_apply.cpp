/*
 * Applies a batch of patch operations to a notebook database. The schema is read once into a map
 * of tables and column names, and a visitor then turns each operation into SQL with quoted names
 * and bound values. An operation naming a table or column the database lacks is recorded as
 * skipped, and the batch goes on; a failed conversion or statement stops it. The counts of applied
 * operations and changed rows, together with the skipped labels, form the result, while patched
 * folio ids collect in a set owned by the caller.
 */
#include "quillmar/clone/patch_apply.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "quillmar/db/row_mappers.h"
#include "quillmar/db/schema_info.h"

namespace quillmar::clone {
namespace {

using db::quote_sql_identifier;

// `index` counts from 1, as SQLite's parameter numbers do. A null in the variant is the monostate
// alternative.
Status bind_value(db::Statement& st, int index, const SqlValue& v) {
  struct Binder {
    db::Statement& st;
    int i;
    Status operator()(std::monostate) const { return st.bind_null(i); }
    Status operator()(std::int64_t x) const { return st.bind_int64(i, x); }
    Status operator()(double x) const { return st.bind_double(i, x); }
    Status operator()(const std::string& x) const { return st.bind_text(i, x); }
  };
  return std::visit(Binder{st, index}, v);
}

// "?a<sep>?b..." for a, a+step, ... (count items).
std::string placeholders(int first, int step, std::size_t count, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    // For first 1, step 2, count 3 and separator "," the result is "?1,?3,?5".
    out += fmt::format("?{}", first + static_cast<int>(i) * step);
  }
  return out;
}

// Visitor that carries the state of one batch. It borrows the connection and the folio id set, so
// both must outlive it. The schema map is a snapshot, which stays valid because the operations
// here change rows and not table definitions.
class Applier {
 public:
  Applier(db::Connection& conn, SchemaMap schema, std::set<std::string>& folio_ids)
      : conn_(conn), schema_(std::move(schema)), folio_ids_(folio_ids) {}

  // Moves the result out, so it is called once, after the last operation.
  records::CloneApplyResult take_result() { return std::move(result_); }

  // Changes each row whose key column equals the key, which may be several or none; the operation
  // counts as applied either way. A null key matches nothing, since SQL's `= NULL` is never true.
  Status operator()(const records::UpdateCell& op) {
    if (!has(op.table, {&op.key_column, &op.column})) return skip(fmt::format("UpdateCell {}.{}", op.table, op.column));
    QM_ASSIGN_OR_RETURN(SqlValue value, json_to_sql_value(op.value));
    QM_ASSIGN_OR_RETURN(SqlValue key, json_to_sql_value(op.key_value));
    QM_TRY(run(fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", q(op.table), q(op.column), q(op.key_column)),
               {std::move(value), std::move(key)}));
    return counted();
  }

  Status operator()(const records::SetColumnAll& op) {
    if (!has(op.table, {&op.column})) return skip(fmt::format("SetColumnAll {}.{}", op.table, op.column));
    QM_ASSIGN_OR_RETURN(SqlValue value, json_to_sql_value(op.value));
    QM_TRY(run(fmt::format("UPDATE {} SET {} = ?1", q(op.table), q(op.column)), {std::move(value)}));
    return counted();
  }

  // Does the whole mapping in one UPDATE, so each row is mapped from its old value exactly once.
  // With a to b and b to a the two values swap, where separate updates would turn them all into
  // one. Two entries give "CASE c WHEN ?1 THEN ?2 WHEN ?3 THEN ?4 ELSE c END" with the filter "c
  // IN (?1,?3)".
  Status operator()(const records::RemapValues& op) {
    if (!has(op.table, {&op.column})) return skip(fmt::format("RemapValues {}.{}", op.table, op.column));
    // A CASE without a WHEN is not valid SQL, so an empty map ends here and still counts as
    // applied.
    if (op.map.empty()) return counted();
    const std::string qc = q(op.column);
    std::string choice = "CASE " + qc;
    std::vector<SqlValue> values;
    int n = 0;
    for (const auto& [from, to] : op.map) {
      ++n;
      choice += fmt::format(" WHEN ?{} THEN ?{}", 2 * n - 1, 2 * n);
      values.emplace_back(from);
      values.emplace_back(to);
    }
    choice += " ELSE " + qc + " END";
    // The odd-numbered parameters are the old values, and the filter reuses them. It keeps rows
    // that would not change out of the update and out of the row count.
    QM_TRY(run(fmt::format("UPDATE {} SET {} = {} WHERE {} IN ({})", q(op.table), qc, choice, qc,
                           placeholders(1, 2, op.map.size(), ",")),
               values));
    return counted();
  }

  Status operator()(const records::RemapJsonArray& op) {
    if (!has(op.table, {&op.column})) return skip(fmt::format("RemapJsonArray {}.{}", op.table, op.column));
    const std::string qt = q(op.table), qc = q(op.column);
    // Every row is read before the first write, so no cursor is open on the table then.
    QM_ASSIGN_OR_RETURN(auto rows, db::list_row_values(conn_, op.table, op.column));
    const std::string update = fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", qt, qc);
    for (auto& [rowid, text] : rows) {
      // With exceptions turned off, text that is not JSON comes back as a discarded value. Such a
      // cell, or one holding something other than an array, is left as it is.
      Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_array()) continue;
      bool replaced = false;
      for (Json& element : parsed) {
        // Only strings directly in the array are mapped; strings inside nested arrays or objects
        // stay.
        if (!element.is_string()) continue;
        auto it = op.map.find(element.get_ref<const std::string&>());
        if (it == op.map.end()) continue;
        // The new value is not looked up again, so a map that swaps two ids works here as well.
        element = it->second;
        replaced = true;
      }
      // A row without a match is not written back, because dump() could change its spacing even
      // though its content is the same.
      if (!replaced) continue;
      QM_TRY(run(update, {parsed.dump(), rowid}));
    }
    return counted();
  }

  Status operator()(const records::RemapPrefix& op) {
    if (!has(op.table, {&op.column})) return skip(fmt::format("RemapPrefix {}.{}", op.table, op.column));
    const std::string qc = q(op.column);
    // Compares the leading characters instead of using LIKE, so "%" and "_" in the prefix stand
    // for themselves and letter case counts. An empty prefix matches every text value in the
    // column.
    const std::string match = fmt::format("substr({}, 1, length(?1)) = ?1", qc);
    if (op.op == records::RemapPrefixOp::kDelete) {
      QM_TRY(run(fmt::format("DELETE FROM {} WHERE {}", q(op.table), match), {op.from}));
    } else {
      // With from "ab:" and to "x:", the value "ab:7" keeps what follows its first 3 characters,
      // starting at position 4, and becomes "x:7".
      QM_TRY(
          run(fmt::format("UPDATE {} SET {} = ?2 || substr({}, length(?1) + 1) WHERE {}", q(op.table), qc, qc, match),
              {op.from, op.to}));
    }
    return counted();
  }

  Status operator()(const records::DeleteRows& op) {
    if (!has(op.table, {&op.column})) return skip(fmt::format("DeleteRows {}.{}", op.table, op.column));
    const std::string sql = fmt::format("DELETE FROM {} WHERE {} = ?1", q(op.table), q(op.column));
    // Runs one DELETE per value but counts as a single applied operation. A null deletes nothing,
    // and an array or object ends the batch with an error after the earlier values have been
    // deleted.
    for (const Json& element : op.values) {
      QM_ASSIGN_OR_RETURN(SqlValue v, json_to_sql_value(element));
      QM_TRY(run(sql, {std::move(v)}));
    }
    return counted();
  }

  Status operator()(const records::InsertRow& op) { return insert("INSERT", op.table, op.values); }
  // On a key conflict SQLite's REPLACE removes the old row and inserts a new one, so columns
  // missing from `values` get their defaults and do not keep their old content. Skipped labels
  // read "InsertRow" for this operation too.
  Status operator()(const records::UpsertRow& op) { return insert("INSERT OR REPLACE", op.table, op.values); }

  Status operator()(const records::UpdateRow& op) {
    if (!has(op.table, {&op.key_column})) return skip(fmt::format("UpdateRow {}.{}", op.table, op.key_column));
    const auto kept = known_entries(
        op.table, op.set, [&](const std::string& key) { return fmt::format("UpdateRow {}.{}", op.table, key); });
    // With no usable column there is no statement to run. The operation is then not counted as
    // applied; the labels of the unknown keys are its only trace.
    if (kept.empty()) return Status::Ok();
    QM_ASSIGN_OR_RETURN(std::vector<SqlValue> values, converted(kept));
    QM_ASSIGN_OR_RETURN(SqlValue key, json_to_sql_value(op.key_value));
    // The key goes last, to match its parameter number: with two kept columns the values are ?1
    // and ?2 and the key is ?3.
    values.push_back(std::move(key));
    QM_TRY(run(fmt::format("UPDATE {} SET {} WHERE {} = ?{}", q(op.table), assignments(kept), q(op.key_column),
                           kept.size() + 1),
               values));
    return counted();
  }

  Status operator()(const records::PurgeTrashedNotes&) {
    static const std::string kNotes = "notes", kTrashedAt = "trashed_at", kLinks = "note_links", kSource = "source_id";
    if (!has(kNotes, {&kTrashedAt})) return skip("PurgeTrashedNotes notes.trashed_at");
    // Links go before notes, because the subquery finds them through the trashed notes that the
    // next statement deletes. A database without the link column still has its notes purged.
    if (has(kLinks, {&kSource})) {
      QM_TRY(run("DELETE FROM note_links WHERE source_id IN (SELECT id FROM notes WHERE trashed_at IS NOT NULL)", {}));
    }
    QM_TRY(run("DELETE FROM notes WHERE trashed_at IS NOT NULL", {}));
    return counted();
  }

  Status operator()(const records::PatchFolio& op) {
    static const std::string kFolios = "folios", kId = "id";
    if (!has(kFolios, {&kId})) return skip("PatchFolio folios");
    const auto kept =
        known_entries(kFolios, op.set, [](const std::string& key) { return fmt::format("PatchFolio folios.{}", key); });
    if (!kept.empty()) {
      QM_ASSIGN_OR_RETURN(std::vector<SqlValue> values, converted(kept));
      values.emplace_back(op.id);
      QM_TRY(run(fmt::format("UPDATE folios SET {} WHERE id = ?{}", assignments(kept), kept.size() + 1), values));
    }
    // Reached even when no column was usable or no row had this id, so the set means "named by a
    // patch" and not "changed". A failed update returns earlier and does not add the id.
    folio_ids_.insert(op.id);
    return counted();
  }

 private:
  using Entries = std::vector<const records::ValueMap::value_type*>;

  static std::string q(const std::string& name) { return quote_sql_identifier(name); }

  // The table is in the map and has every one of the columns (tested in order).
  bool has(const std::string& table, std::initializer_list<const std::string*> columns) const {
    auto it = schema_.find(table);
    if (it == schema_.end()) return false;
    for (const std::string* c : columns) {
      if (!it->second.contains(*c)) return false;
    }
    return true;
  }

  // Returns Ok so that the batch carries on; the label is how the caller learns that something was
  // left out.
  Status skip(std::string label) {
    result_.skipped.push_back(std::move(label));
    return Status::Ok();
  }
  Status counted() {
    ++result_.applied;
    return Status::Ok();
  }

  // The entries whose keys are columns of `table` (it is in the map), in key order; a label
  // for every other key.
  template <class Label>
  Entries known_entries(const std::string& table, const records::ValueMap& map, Label label) {
    const auto& columns = schema_.at(table);
    Entries kept;
    for (const auto& entry : map) {
      if (columns.contains(entry.first)) {
        // Stores pointers into the operation's own map, so the kept entries are valid only as long
        // as that operation is.
        kept.push_back(&entry);
      } else {
        result_.skipped.push_back(label(entry.first));
      }
    }
    return kept;
  }

  // Converts all the values before the caller runs any SQL, so an unsupported one leaves the row
  // untouched. The order of `kept` is preserved, which is what ties value i to parameter i + 1.
  static Result<std::vector<SqlValue>> converted(const Entries& kept) {
    std::vector<SqlValue> values;
    for (const auto* e : kept) {
      QM_ASSIGN_OR_RETURN(SqlValue v, json_to_sql_value(e->second));
      values.push_back(std::move(v));
    }
    return values;
  }

  // Numbers the parameters from 1 in the order of `kept`; callers place their key at kept.size() +
  // 1.
  static std::string assignments(const Entries& kept) {
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("{} = ?{}", q(kept[i]->first), i + 1);
    }
    return out;
  }

  Status insert(std::string_view verb, const std::string& table, const records::ValueMap& map) {
    // The empty column list makes this a test for the table alone.
    if (!has(table, {})) return skip(fmt::format("InsertRow {}", table));
    const auto kept =
        known_entries(table, map, [&](const std::string& key) { return fmt::format("InsertRow {}.{}", table, key); });
    if (kept.empty()) return Status::Ok();
    QM_ASSIGN_OR_RETURN(std::vector<SqlValue> values, converted(kept));
    std::string columns;
    for (std::size_t i = 0; i < kept.size(); ++i) columns += (i > 0 ? ", " : "") + q(kept[i]->first);
    QM_TRY(
        run(fmt::format("{} INTO {} ({}) VALUES ({})", verb, q(table), columns, placeholders(1, 1, kept.size(), ", ")),
            values));
    return counted();
  }

  Status run(const std::string& sql, const std::vector<SqlValue>& values) {
    QM_ASSIGN_OR_RETURN(std::uint64_t changed, execute_with_values(conn_, sql, values));
    // Adds up over the whole batch, so a row changed by two operations counts twice.
    result_.rows_affected += changed;
    return Status::Ok();
  }

  db::Connection& conn_;
  const SchemaMap schema_;
  std::set<std::string>& folio_ids_;
  records::CloneApplyResult result_;
};

}  // namespace

// Booleans become 1 or 0, since SQLite has no boolean storage class. Arrays, objects and other
// remaining kinds are an error and are not stored as JSON text.
Result<SqlValue> json_to_sql_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return SqlValue();
    case Json::value_t::boolean:
      return SqlValue(std::int64_t{value.get<bool>() ? 1 : 0});
    case Json::value_t::number_integer:
      return SqlValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits and stays exact, while
      // 9223372036854775808 becomes a double and may lose low digits in general.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return SqlValue(static_cast<std::int64_t>(u));
      return SqlValue(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return SqlValue(value.get<double>());
    case Json::value_t::string:
      return SqlValue(value.get<std::string>());
    default:
      return Status::Error("unsupported_value_type");
  }
}

Result<SchemaMap> load_schema_map(db::Connection& conn) {
  SchemaMap map;
  QM_ASSIGN_OR_RETURN(auto tables, db::list_user_tables(conn, "main"));
  for (auto& table : tables) {
    QM_ASSIGN_OR_RETURN(auto columns, db::table_columns(conn, "main", table));
    // Creates the entry even if no columns are listed, so the table itself still counts as
    // present. The name is moved only after table_columns has used it.
    auto& names = map[std::move(table)];
    for (auto& c : columns) names.insert(std::move(c.name));
  }
  return map;
}

// values[0] is bound to ?1, values[1] to ?2 and so on; SQL that repeats a number needs its value
// just once.
Result<std::uint64_t> execute_with_values(db::Connection& conn, const std::string& sql,
                                          const std::vector<SqlValue>& values) {
  QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) QM_TRY(bind_value(st, static_cast<int>(i) + 1, values[i]));
  QM_TRY(st.run());
  // Read straight after the run, before another statement on this connection can replace the
  // count.
  return static_cast<std::uint64_t>(conn.changes());
}

Result<records::CloneApplyResult> apply_db_patch_ops(db::Connection& conn, const std::vector<records::DbPatchOp>& ops,
                                                     std::set<std::string>& folio_ids) {
  QM_ASSIGN_OR_RETURN(SchemaMap schema, load_schema_map(conn));
  Applier applier(conn, std::move(schema), folio_ids);
  // The same visitor serves every operation, so its counts accumulate. The first failure returns
  // at once without undoing earlier operations and without a result; the caller must discard or
  // roll back the database.
  for (const auto& op : ops) QM_TRY(std::visit(applier, op));
  return applier.take_result();
}

}  // namespace quillmar::clone
