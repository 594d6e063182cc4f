// The folio lists come in their sort order whatever order the rows went in, and the folio
// and facet upserts read back on every column after the insert and after each update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folio_fixture.h"

namespace quillmar::folios {
namespace {

using testing::Notebook;

// The values of `key` in a JSON list of objects, or the list itself when it holds strings.
std::string keys_of(const std::string& reply, const char* key = "id") {
  std::string out;
  for (const auto& row : Json::parse(reply)) {
    if (!out.empty()) out += ",";
    out += row.is_string() ? row.get<std::string>() : row[key].get<std::string>();
  }
  return out;
}

// Rows inserted so that neither their insertion order nor their ids, either way round,
// match their sort order (z, k, a, m); a query that dropped its ordering, or ordered by
// anything else, answers another list.
TEST(RowOrder, ListsFollowTheSortOrderNotTheInsertions) {
  Notebook nb;
  const struct {
    const char* id;
    int sort;
  } rows[] = {{"m", 5}, {"z", -1}, {"a", 3}, {"k", 0}};
  int n = 0;
  for (const auto& r : rows) {
    nb.folio(r.id, "", r.sort);
    // Notebook ids in yet another order, for a query that ordered by notebook first.
    nb.exec("INSERT INTO facet_definitions VALUES('" + std::string(r.id) + "', 'nb" + std::to_string(3 - n) + "', '" +
            r.id + "', '[]', " + std::to_string(r.sort) + ", 'c', 'u')");
    nb.exec("INSERT INTO note_custom_order VALUES('" + std::string(r.id) + "', 'folio:f', " + std::to_string(r.sort) +
            "), ('" + r.id + "', 'folio:g', " + std::to_string(10 - r.sort) + ")");
    ++n;
  }
  // The order must come from the query, not from the index a plan happens to walk (the
  // scope's index holds its rows in sort order already).
  nb.exec("DROP INDEX idx_note_custom_order_scope");
  struct Case {
    const char* cmd;
    const char* more;
    const char* expected;
  } cases[] = {
      {"notes_db_load_folios", "", "z,k,a,m"},
      {"notes_db_load_facet_definitions", "", "z,k,a,m"},
      {"notes_db_load_custom_order", R"("scope":"folio:f")", "z,k,a,m"},
      {"notes_db_load_custom_order", R"("scope":"folio:g")", "m,a,k,z"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(nb.call(c.cmd, nb.args(c.more))), c.expected) << c.cmd << c.more;
}

// Every column of the folios table, NULL as "~".
constexpr const char* kFolioColumns =
    "SELECT id, notebook_id, name, parent_id, emoji, color, pinned_note_ids, encrypted_name_nonce, "
    "encrypted_name_ciphertext, encrypted_emoji_nonce, encrypted_emoji_ciphertext, sort_order, created_at, "
    "updated_at, view_mode, sort_mode, trashed_at FROM folios";

// A folio row whose every field is told apart by `n`.
std::string full_folio(int n, const char* view, const char* sort) {
  const std::string s = std::to_string(n);
  return R"("row":{"id":"f","notebook_id":"nb)" + s + R"(","name":"N)" + s + R"(","parent_id":"p)" + s +
         R"(","emoji":"e)" + s + R"(","color":"c)" + s + R"(","pinned_note_ids":"[)" + s +
         R"(]","encrypted_name_nonce":"nn)" + s + R"(","encrypted_name_ciphertext":"nc)" + s +
         R"(","encrypted_emoji_nonce":"en)" + s + R"(","encrypted_emoji_ciphertext":"ec)" + s + R"(","sort_order":)" +
         s + R"(,"created_at":"cr)" + s + R"(","updated_at":"up)" + s + R"(","view_mode":")" + view +
         R"(","sort_mode":")" + sort + R"(","trashed_at":)" + s + s + "}";
}
// The same row with every optional field null.
const char* kBareFolio =
    R"("row":{"id":"f","notebook_id":"nb3","name":"N3","parent_id":null,"emoji":null,"color":null,)"
    R"("pinned_note_ids":null,"encrypted_name_nonce":null,"encrypted_name_ciphertext":null,)"
    R"("encrypted_emoji_nonce":null,"encrypted_emoji_ciphertext":null,"sort_order":3,"created_at":"cr3",)"
    R"("updated_at":"up3","view_mode":null,"sort_mode":null,"trashed_at":null})";

TEST(UpsertColumns, FolioUpsertsReadBackOnEveryColumn) {
  const std::string first = full_folio(1, "grid", "title");
  const std::string second = full_folio(2, "list", "date");
  struct Step {
    std::string row;
    const char* stored;
  };
  struct Case {
    const char* cmd;
    std::vector<Step> steps;
  } cases[] = {
      // The plain upsert never writes the view settings or the trash time of a stored folio,
      // and inserts a folio live.
      {"notes_db_upsert_folio",
       {{first, "f|nb1|N1|p1|e1|c1|[1]|nn1|nc1|en1|ec1|1|cr1|up1|grid|title|~"},
        {second, "f|nb2|N2|p2|e2|c2|[2]|nn2|nc2|en2|ec2|2|cr2|up2|grid|title|~"},
        {kBareFolio, "f|nb3|N3|~|~|~|~|~|~|~|~|3|cr3|up3|grid|title|~"}}},
      // The other writes every column the row carries, the trash time too.
      {"notes_db_upsert_folio_preserving_trash_state",
       {{first, "f|nb1|N1|p1|e1|c1|[1]|nn1|nc1|en1|ec1|1|cr1|up1|grid|title|11"},
        {second, "f|nb2|N2|p2|e2|c2|[2]|nn2|nc2|en2|ec2|2|cr2|up2|list|date|22"},
        {kBareFolio, "f|nb3|N3|~|~|~|~|~|~|~|~|3|cr3|up3|~|~|~"}}},
  };
  for (const auto& c : cases) {
    Notebook nb;
    for (const auto& step : c.steps) {
      EXPECT_EQ(nb.call(c.cmd, nb.args(step.row)), "null") << c.cmd << " " << step.row;
      EXPECT_EQ(nb.query(kFolioColumns), step.stored) << c.cmd << " " << step.row;
    }
  }
  // A trash time the plain upsert did not write stays through its update.
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_upsert_folio", nb.args(first)), "null");
  nb.exec("UPDATE folios SET trashed_at = 5, view_mode = 'v', sort_mode = 's'");
  EXPECT_EQ(nb.call("notes_db_upsert_folio", nb.args(second)), "null");
  EXPECT_EQ(nb.query(kFolioColumns), "f|nb2|N2|p2|e2|c2|[2]|nn2|nc2|en2|ec2|2|cr2|up2|v|s|5");
}

TEST(UpsertColumns, FacetUpsertReadsBackOnEveryColumn) {
  Notebook nb;
  const char* kColumns =
      "SELECT id, notebook_id, name, options, sort_order, created_at, updated_at FROM facet_definitions";
  struct Case {
    const char* row;
    const char* stored;
  } cases[] = {
      {R"(["a","nb1","A1","[1]",1,"cr1","up1"])", "a|nb1|A1|[1]|1|cr1|up1"},
      // An update writes every column but the creation time.
      {R"(["a","nb2","A2","[2]",2,"cr2","up2"])", "a|nb2|A2|[2]|2|cr1|up2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb.call("notes_db_upsert_facet_definition", nb.args(std::string("\"row\":") + c.row)), "null") << c.row;
    EXPECT_EQ(nb.query(kColumns), c.stored) << c.row;
  }
}

}  // namespace
}  // namespace quillmar::folios
