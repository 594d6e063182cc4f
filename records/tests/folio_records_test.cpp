// Folio, facet, link, order and diary records: readers' bounds and the list writers.
#include "quillmar/records/folio_records.h"

#include "record_cases.h"

namespace quillmar::records {
namespace {

using testing::golden;
using testing::ReadCase;

// Builds a JSON array from the first `n` sample values, so 3 gives `["f","nb","Name"]` and 0 gives
// `[]`. The table holds 18 values, one more than `FolioRow` has fields, so `n` must stay within 0
// to 18.
std::string folio_array(int n) {
  // The order follows the fields of `FolioRow`: the 3 at index 11 is the sort order, and the two
  // times come after it. A new field in the record means a new value at the same place here.
  const char* elems[] = {"\"f\"", "\"nb\"", "\"Name\"", "null",  "null",  "null", "null", "null", "null",
                         "null",  "null",   "3",        "\"c\"", "\"u\"", "null", "null", "null", "null"};
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + elems[i];
  return s + "]";
}

TEST(FolioRecords, FolioRowBounds) {
  // The strings are named locals because the table below takes their `c_str()` pointers, which
  // last only as long as the strings do.
  const std::string a14 = folio_array(14), a13 = folio_array(13), a16 = folio_array(16), a17 = folio_array(17),
                    a18 = folio_array(18), a3 = folio_array(3);
  // Fourteen elements is the least that passes, since the fourteenth is the required `updated_at`;
  // the last three may be left off. Thirteen therefore fails, and 18 is one too many. In objects
  // null is judged per field: `sort_order` refuses it while `trashed_at` takes it.
  const ReadCase cases[] = {
      {a14.c_str(), "ok"},
      {a16.c_str(), "ok"},
      {a17.c_str(), "ok"},
      {a13.c_str(), "invalid length 13, expected struct FolioRow with 17 elements"},
      {a3.c_str(), "invalid length 3, expected struct FolioRow with 17 elements"},
      {a18.c_str(), "invalid length 18, expected fewer elements in array"},
      {R"({"notebook_id":"nb","name":"n","created_at":"c","updated_at":"u"})", "missing field `id`"},
      {R"({"id":"f","notebook_id":"nb","name":"n","sort_order":null,"created_at":"c","updated_at":"u"})",
       "invalid type: null, expected i64"},
      {R"({"id":"f","notebook_id":"nb","name":"n","sort_order":1,"created_at":"c","updated_at":"u","trashed_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"f","notebook_id":"nb","name":"n","sort_order":1,"created_at":"c","updated_at":"u","trashed_at":null})",
       "ok"},
      {R"(true)", "invalid type: boolean `true`, expected struct FolioRow"},
  };
  testing::expect_reads<FolioRow>(std::begin(cases), std::end(cases));
}

TEST(FolioRecords, FacetColumnUpdateAndLinkBounds) {
  // `options` is a string that itself holds JSON text, so a real array in its place is refused.
  // None of the seven array elements can be left out; six already fail.
  const ReadCase facets[] = {
      {R"({"id":"a","notebook_id":"nb","name":"n","options":"[\"x\",\"y\"]","sort_order":0,"created_at":"c","updated_at":"u"})",
       "ok"},
      {R"({"id":"a","notebook_id":"nb","name":"n","options":["x","y"],"sort_order":0,"created_at":"c","updated_at":"u"})",
       "invalid type: sequence, expected a string"},
      {R"({"id":"a","notebook_id":"nb","name":"n","options":"[]","sort_order":0,"updated_at":"u"})",
       "missing field `created_at`"},
      {R"(["a","nb","n","[]",0,"c"])", "invalid length 6, expected struct FacetDefinitionRow with 7 elements"},
  };
  testing::expect_reads<FacetDefinitionRow>(std::begin(facets), std::end(facets));
  // Only `column` is required, in either form. `is_int` may be absent but not null. The last two
  // cases straddle the i64 range: -9223372036854775808 fits, while 9223372036854775808 is one too
  // large.
  const ReadCase updates[] = {
      {R"({"column":"name"})", "ok"},
      {R"(["name"])", "ok"},
      {R"({"column":"name","valueText":"x","valueInt":1,"isInt":true})", "ok"},
      {R"([])", "invalid length 0, expected struct FolioColumnUpdate with 4 elements"},
      {R"(["name",null,null,false,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"column":"sort_order","is_int":null})", "invalid type: null, expected a boolean"},
      {R"({"column":"sort_order","value_int":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"column":"sort_order","value_int":-9223372036854775808})", "ok"},
  };
  testing::expect_reads<FolioColumnUpdate>(std::begin(updates), std::end(updates));
  // An error inside a list is reported as the element's own, with no index, so here nothing in the
  // message says that the second element failed.
  EXPECT_EQ(testing::read_outcome<std::vector<FolioColumnUpdate>>(R"([{"column":"name"},"x"])"),
            "invalid type: string \"x\", expected struct FolioColumnUpdate");
  // The camelCase keys pass the reader only because unknown keys are skipped. This read shows that
  // their values are dropped: `value_text` stays empty and `is_int` stays false, though the input
  // gave "x" and true.
  auto u = json::read_value<FolioColumnUpdate>(*json::parse(R"({"column":"name","valueText":"x","isInt":true})"));
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->value_text || u->is_int);
  // Object keys may come in either order, but both links ends are needed: one element or one key
  // is refused.
  const ReadCase links[] = {
      {R"(["a","b"])", "ok"},
      {R"({"target_id":"b","source_id":"a"})", "ok"},
      {R"(["a"])", "invalid length 1, expected struct NoteLinkRow with 2 elements"},
      {R"({"source_id":"a"})", "missing field `target_id`"},
  };
  testing::expect_reads<NoteLinkRow>(std::begin(links), std::end(links));
}

TEST(FolioRecords, ListWritersMatchGolden) {
  // Seventeen values in field order; the empty braces leave their fields at their empty state, so
  // this row shows how the writer treats unset fields.
  FolioRow bare{
      "f1", "nb", "", {}, {}, {}, {}, {}, {}, {}, {}, 0, "2024-05-01T09:30:00.000Z", "2024-05-01T09:30:00.000Z",
      {},   {},   {}};
  // Starting from a copy keeps the two rows equal except for the four fields set below, so a
  // difference between them in the golden text comes from those fields. `pinned_note_ids` carries
  // quotes that the writer has to escape.
  FolioRow full = bare;
  full.name = "Work";
  full.parent_id = "f0";
  full.pinned_note_ids = "[\"n1\",\"n2\"]";
  full.trashed_at = 1714555800000;
  FacetDefinitionRow facet{"fa", "nb", "Status", "[\"open\",\"done\"]", 2, "c", "u"};
  DiaryCalendarMetaRow day{"n1",         1, std::nullopt, "pre", std::nullopt, "[]", std::nullopt, std::nullopt,
                           std::nullopt, 2};
  DiaryCalendarMetaSinceRow since{"n1", 1, "2024-05-02", "pre", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  "r1", 2, std::nullopt};
  // One list per line, ending with an empty one, so the form of a list without rows is fixed too.
  std::string out =
      json::to_text(std::vector<FolioRow>{bare, full}) + "\n" + json::to_text(std::vector<FacetDefinitionRow>{facet}) +
      "\n" + json::to_text(std::vector<NoteLinkRow>{{"a", "b"}}) + "\n" +
      json::to_text(std::vector<BacklinkRow>{{"a", "T", "p"}}) + "\n" +
      json::to_text(std::vector<CustomOrderRank>{{"n1", 0}, {"n2", 1}}) + "\n" +
      json::to_text(std::vector<DiaryCalendarMetaRow>{day}) + "\n" +
      json::to_text(std::vector<DiaryCalendarMetaSinceRow>{since}) + "\n" + json::to_text(std::vector<BacklinkRow>{});
  EXPECT_EQ(out, golden("folio_records.txt"));
}

}  // namespace
}  // namespace quillmar::records
