// The note queries through the real dispatcher, on a keyed notes.db in the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/notes/commands.h"
#include "quillmar/notes/note_meta.h"
#include "quillmar/notes/note_queries.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::notes {
namespace {

// Gives every test its own notebook with only the note query commands registered, so rows and ids
// such as "a" can be reused from test to test.
struct Notebook : db::testing::TestNotebook {
  Notebook() : TestNotebook(register_note_query_commands) {}
  // Creation time is 1000 - updated, so the two time orders run opposite ways and a listing sorted
  // by the wrong column shows at once. For example, add("a", 10) stores title 'ta', updated_at 10
  // and created_at 990. The extras are spliced into the SQL as they stand: both must start with a
  // comma, name equally many columns and values, and quote their own strings.
  void add(const std::string& id, std::int64_t updated, const std::string& extra_cols = "",
           const std::string& extra_vals = "") {
    exec("INSERT INTO notes(id, title, content, created_at, updated_at" + extra_cols + ") VALUES('" + id + "', 't" +
         id + "', '<p>body " + id + "</p>', " + std::to_string(1000 - updated) + ", " + std::to_string(updated) +
         extra_vals + ")");
  }
};

// Takes both reply shapes, a list of plain ids and a list of objects with an "id" member, and
// keeps their order so that callers can check sorting. An "err:" reply is not JSON and fails in
// the parse instead of passing for an empty list.
std::vector<std::string> ids_of(const std::string& reply) {
  std::vector<std::string> out;
  for (const auto& n : Json::parse(reply))
    out.push_back(n.is_string() ? n.get<std::string>() : n["id"].get<std::string>());
  return out;
}

TEST(NoteQueries, ListsPagesAndOrders) {
  Notebook nb;
  nb.add("a", 10);
  nb.add("b", 30);
  nb.add("c", 20);
  // Being trashed means trashed_at is not NULL, so 0 counts too. With the latest time of the four,
  // this note would head the listing if it slipped in.
  nb.add("t", 40, ", trashed_at", ", 0");  // trashed, also with 0
  EXPECT_EQ(ids_of(nb.call("notes_db_load_all_meta", nb.args())), (std::vector<std::string>{"b", "c", "a"}));
  // The creation times are a 990, c 980 and b 970, and the newest comes first.
  EXPECT_EQ(ids_of(nb.call("notes_db_load_all_meta", nb.args(R"("orderBy":"created")"))),
            (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(ids_of(nb.call("notes_db_load_all_meta", nb.args(R"("orderBy":"Created","limit":1,"offset":1)"))),
            (std::vector<std::string>{"c"}));
  // The repeated "a" comes back once, while the trashed "t" and the unknown "zz" drop out without
  // an error.
  EXPECT_EQ(ids_of(nb.call("notes_db_load_all_meta", nb.args(R"("ids":["a","t","zz","a"])"))),
            (std::vector<std::string>{"a"}));
  // An empty id list selects nothing, unlike an absent one, which lists all notes not in the
  // trash.
  EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args(R"("ids":[])")), "[]");
  EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args(R"("limit":10.5)")),
            "err:invalid args `limit` for command `notes_db_load_all_meta`: invalid type: floating point `10.5`, "
            "expected i64");
  EXPECT_EQ(ids_of(nb.call("notes_db_load_trashed_note_ids", nb.args())), (std::vector<std::string>{"t"}));
  EXPECT_EQ(ids_of(nb.call("notes_db_load_trashed_meta", nb.args())), (std::vector<std::string>{"t"}));
}

TEST(NoteQueries, IdListsLongerThanOneChunkReturnEachNoteOnce) {
  Notebook nb;
  // One transaction around the inserts spares a commit for each of the 1000 rows.
  nb.exec("BEGIN");
  for (int i = 0; i < 1000; ++i) nb.add("n" + std::to_string(i), i);
  nb.exec("COMMIT");
  std::string ids = "[";
  // Each id comes up again 1000 places after its first use. Where the two copies fall into
  // different chunks, dropping repeats inside a chunk would not be enough.
  for (int i = 0; i < 2000; ++i) ids += (i ? ",\"n" : "\"n") + std::to_string(i % 1000) + "\"";
  ids += "]";
  auto got = ids_of(nb.call("notes_db_load_all_meta", nb.args("\"ids\":" + ids)));
  // Stops the test here on a wrong count, so that front() is not called on an empty list.
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "n999");
}

// The command writes its reply row by row; it must say what the record list says.
TEST(NoteQueries, StreamedMetaTextMatchesTheRecordList) {
  Notebook nb;
  nb.exec("BEGIN");
  // The time is (i * 7) % 30. As 7 and 30 share no factor, the 30 times are all different and do
  // not follow the insertion order: n1 gets 7, n3 gets 21, n5 gets 5.
  for (int i = 0; i < 30; ++i)
    nb.add("n" + std::to_string(i), i * 7 % 30, ", preview, tags", ", 'caf\u00e9 \"q\" \\ <b>', '[\"x\"]'");
  nb.exec("COMMIT");
  // Gives the "ids" case a trashed id to leave out, next to its repeated n5 and unknown zz.
  nb.exec("UPDATE notes SET trashed_at = 5 WHERE id = 'n3'");
  struct Case {
    const char* name;
    AllMetaQuery q;
  } cases[] = {
      {"all", {}},
      {"created", {std::nullopt, std::nullopt, "created", std::nullopt}},
      {"page", {4, 3, std::nullopt, std::nullopt}},
      {"ids", {std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"n5", "n3", "n1", "n5", "zz"}}},
      {"no ids", {std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    // Both forms are read on the same connection within one callback, so they are compared over
    // the same rows.
    auto both = db::with_read_connection(nb.pool(), nb.path, std::nullopt, [&](db::Connection& conn) -> Result<bool> {
      QM_ASSIGN_OR_RETURN(auto list, query_all_meta(conn, c.q));
      QM_ASSIGN_OR_RETURN(auto text, query_all_meta_text(conn, c.q, std::nullopt));
      EXPECT_EQ(text, json::to_text(list)) << c.name;
      return true;
    });
    // An error in either query leaves the callback before the texts are compared. Without this
    // check such a case would pass unnoticed.
    EXPECT_TRUE(both.ok()) << c.name;
  }
  // A failing row ends the call with its error, not with the rows before it.
  nb.exec("UPDATE notes SET title = CAST(x'ff' AS TEXT) WHERE id = 'n0'");
  // rfind with position 0 tests for a prefix, so the rest of the message is left open. n0 has time
  // 0 and sorts last, which means 28 good rows come before the failing one.
  EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args()).rfind("err:Conversion error from type Text at index: 1", 0),
            0u);
}

// The listing's text on rows whose texts need every kind of escape, whose optional columns
// are all NULL or all set, and whose integers sit at the ends of their range: it is valid
// JSON with the stored values, in the bytes nlohmann writes for the same members in order.
TEST(NoteQueries, ListingTextIsTheCanonicalJsonOfTheRows) {
  Notebook nb;
  // This is an SQL expression, not the text itself: char() supplies the control characters and ||
  // joins the pieces. Its result must equal `want` below, so change the two together.
  const std::string tricky =
      "'q\"uote\\ back/slash ' || char(1) || char(31) || char(9) || char(10) || char(127) || "
      "' caf\u00e9 \u20ac \U0001F600 \u2028'";
  nb.add("full", 2);
  // Empty strings are set beside the NULLs of the other row to show that the two stay apart in the
  // reply. The flags get 5, 0 and -1 to show that any nonzero value reads as true.
  nb.exec("UPDATE notes SET title = " + tricky + ", tags = '', theme = " + tricky +
          ", is_pinned = 5, folio_id = '\"', sort_order = -9223372036854775808, thumbnail_src = " + tricky +
          ", preview = " + tricky + ", member_folio_ids = '[]', line_spacing = '', is_liked = 0, is_bookmarked = -1, " +
          "label_ids = " + tricky + ", facet_values = '{\"k\":\"v\"}', noteinfo_backfilled = 9223372036854775807, " +
          "thumbnail_resource_id = 'r', thumbnail_mime = '', encrypted_resources = '[]', " +
          "encrypted_resource_folders = '[]', diary_pinned_at = '', scheduled_at = " + tricky +
          ", shard_num = 7, thumbnail_explicit = 0 WHERE id = 'full'");
  // The lower time puts this row second, so parsed[0] is "full" and parsed[1] is "bare".
  nb.add("bare", 1);
  nb.exec("UPDATE notes SET title = '', preview = '' WHERE id = 'bare'");
  // With derivation off, thumbnail_src shows just what the row stores, and stays null for "bare".
  const std::string reply = nb.call("notes_db_load_all_meta", nb.args(R"("deriveThumbnails":false)"));
  // ordered_json keeps the members in the order of the text. The plain nlohmann type sorts its
  // keys, and the dump could then differ from a correct reply.
  const auto parsed = nlohmann::ordered_json::parse(reply);
  EXPECT_EQ(reply, parsed.dump());
  ASSERT_EQ(parsed.size(), 2u);
  // The space after \x7f also ends the hex escape; without it the letters "caf" would be read as
  // further hex digits.
  const std::string want = "q\"uote\\ back/slash \x01\x1f\t\n\x7f caf\u00e9 \u20ac \U0001F600 \u2028";
  const auto& full = parsed[0];
  EXPECT_EQ(full["id"], "full");
  for (const char* key : {"title", "theme", "thumbnail_src", "preview", "label_ids", "scheduled_at"}) {
    EXPECT_EQ(full[key], want) << key;
  }
  EXPECT_EQ(full["tags"], "");
  EXPECT_EQ(full["is_pinned"], true);
  EXPECT_EQ(full["folio_id"], "\"");
  EXPECT_EQ(full["sort_order"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(full["noteinfo_backfilled"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(full["is_liked"], false);
  EXPECT_EQ(full["is_bookmarked"], true);
  EXPECT_EQ(full["shard_num"], 7);
  // Unlike the flags above, this column stays a number.
  EXPECT_EQ(full["thumbnail_explicit"], 0);
  const auto& bare = parsed[1];
  // The key comparison at the end advances both iterators together, so the sizes must match first
  // or the second would run past its end.
  ASSERT_EQ(bare.size(), full.size());
  EXPECT_EQ(bare["title"], "");
  for (const char* key :
       {"folio_id", "sort_order", "thumbnail_src", "member_folio_ids", "is_liked", "is_bookmarked", "label_ids",
        "thumbnail_resource_id", "diary_pinned_at", "trashed_at", "thumbnail_explicit"}) {
    // A NULL column is written as a null member, not left out.
    EXPECT_TRUE(bare[key].is_null()) << key;
  }
  // The keys in the same order in both.
  auto b = bare.begin();
  for (auto f = full.begin(); f != full.end(); ++f, ++b) EXPECT_EQ(f.key(), b.key());
}

// The lists come in the order the query asks for, never in the order the rows went in: the
// notes are inserted so that neither their insertion order nor their ids (either way) match
// it, with ties of time broken by id, greatest first.
TEST(NoteQueries, ListOrderIsTheQuerysNotTheInsertions) {
  Notebook nb;
  // id, updated_at (created_at is 1000 - updated_at).
  for (const auto& [id, updated] :
       std::vector<std::pair<std::string, int>>{{"m", 20}, {"z", 10}, {"a", 20}, {"k", 30}, {"b", 10}}) {
    nb.add(id, updated);
  }
  using Ids = std::vector<std::string>;
  // By update time the order is k 30, then m and a at 20, then z and b at 10. By creation time it
  // is z and b at 990, m and a at 980, k at 970. Ties go to the greater id in both, so z stays
  // before b and m before a.
  struct Case {
    const char* more;
    Ids expected;
  } cases[] = {
      {"", {"k", "m", "a", "z", "b"}},
      {R"("orderBy":"created")", {"z", "b", "m", "a", "k"}},
      {R"("limit":3,"offset":1)", {"m", "a", "z"}},
      {R"("orderBy":"created","limit":2,"offset":2)", {"m", "a"}},
      {R"("ids":["b","a","k","z","m"])", {"k", "m", "a", "z", "b"}},
      // The id list keeps to the time order even when asked for creation order.
      {R"("ids":["z","k","b"],"orderBy":"created")", {"k", "z", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(nb.call("notes_db_load_all_meta", nb.args(c.more))), c.expected) << c.more;
  }
}

TEST(NoteQueries, IdListsOverSeveralChunksComeInOneOrder) {
  Notebook nb;
  // More notes than two chunks of ids hold, inserted with their times out of order: i x 7
  // modulo the count meets every residue once (7 and the count share no factor), and halved
  // it gives each time to two notes.
  constexpr int kNotes = 2 * static_cast<int>(kIdChunkSize) + 10;
  nb.exec("BEGIN");
  // Starting the names at 1000 keeps their digits equally long, so comparing ids as text agrees
  // with comparing their numbers. The time is ((i * 7) % kNotes) / 2: remainders 6 and 7, for
  // instance, both give 3 and leave the id to decide.
  for (int i = 0; i < kNotes; ++i) nb.add("n" + std::to_string(1000 + i), (i * 7) % kNotes / 2);
  nb.exec("COMMIT");
  std::string ids = "[";
  for (int i = 0; i < kNotes; ++i) ids += (i ? ",\"n" : "\"n") + std::to_string(1000 + i) + "\"";
  ids += "]";
  const auto got = ids_of(nb.call("notes_db_load_all_meta", nb.args("\"ids\":" + ids)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kNotes));
  auto by_order = got;
  // Recovers i from the name ("n1005" gives 5) and works out its time again by the formula used
  // for the insert, so the two must be changed together. Later times come first, then greater ids.
  std::sort(by_order.begin(), by_order.end(), [](const std::string& a, const std::string& b) {
    const int ia = std::stoi(a.substr(1)) - 1000;
    const int ib = std::stoi(b.substr(1)) - 1000;
    const int ua = (ia * 7) % kNotes / 2;
    const int ub = (ib * 7) % kNotes / 2;
    return ua != ub ? ua > ub : a > b;
  });
  EXPECT_EQ(got, by_order);
}

TEST(NoteQueries, SingleNoteReadsAndCounts) {
  Notebook nb;
  nb.add("a", 10, ", tags, shard_num, thumbnail_explicit, is_liked", ", '[\"x\"]', 3, 1, 7");
  // Its shard number is left at the default of 1, yet the count for shard 1 below is 0, because
  // trashed notes are not counted. Reading its content with the revision still finds it and
  // reports it as trashed.
  nb.add("t", 5, ", trashed_at", ", 99");
  struct Case {
    const char* cmd;
    const char* more;
    const char* expected;
  } cases[] = {
      {"notes_db_load_note_content", R"("noteId":"a")", R"("<p>body a</p>")"},
      {"notes_db_load_note_content", R"("noteId":"")", "null"},
      {"notes_db_load_note_tags", R"("noteId":"a")", R"("[\"x\"]")"},
      {"notes_db_load_note_updated_at", R"("noteId":"a")", "10"},
      {"notes_db_load_note_updated_at", R"("noteId":"nope")", "null"},
      {"notes_db_load_note_content_rev", R"("noteId":"t")",
       R"({"content":"<p>body t</p>","updated_at":5,"trashed":true})"},
      {"notes_db_count_notes", R"("notebookId":null)", "1"},
      {"notes_db_count_in_shard", R"("shardNum":3)", "1"},
      {"notes_db_count_in_shard", R"("shardNum":1)", "0"},
      {"notes_db_count_null_encrypted_resources", "", "1"},
      {"notes_db_count_in_shard", R"("shardNum":"3")",
       "err:invalid args `shardNum` for command `notes_db_count_in_shard`: invalid type: string \"3\", expected i64"},
      {"notes_db_load_note_meta", "",
       "err:invalid args `noteId` for command `notes_db_load_note_meta`: command notes_db_load_note_meta missing "
       "required key noteId"},
  };
  // A note that does not exist answers "null", while a missing or wrongly typed argument answers
  // with an error.
  for (const auto& c : cases) EXPECT_EQ(nb.call(c.cmd, nb.args(c.more)), c.expected) << c.cmd << " " << c.more;
  auto meta = Json::parse(nb.call("notes_db_load_note_meta", nb.args(R"("noteId":"a")")));
  EXPECT_EQ(meta["is_liked"], true);
  EXPECT_EQ(meta["thumbnail_explicit"], 1);  // stays a number
  EXPECT_TRUE(meta["is_bookmarked"].is_null());
  // NULL columns count as members too, so this number changes whenever the record gains or loses a
  // field.
  EXPECT_EQ(meta.size(), 27u);
}

TEST(NoteQueries, StrictColumnReading) {
  Notebook nb;
  nb.add("p", 1, ", is_pinned", ", 2");
  EXPECT_EQ(Json::parse(nb.call("notes_db_load_note_meta", nb.args(R"("noteId":"p")")))["is_pinned"], true);
  // Column affinity would turn 5 into '5'; a blob keeps its class.
  nb.exec("INSERT INTO notes(id, title, content, created_at, updated_at) VALUES('q', X'35', '', '12x', 1)");
  EXPECT_EQ(nb.call("notes_db_load_note_meta", nb.args(R"("noteId":"q")")),
            "err:Invalid column type Blob at index: 1, name: title");
  // Reading stops at the first bad column, so the title must be mended before the error for
  // created_at can show. '12x' is no number, so SQLite keeps it as text there.
  nb.exec("UPDATE notes SET title = 'ok' WHERE id = 'q'");
  EXPECT_EQ(nb.call("notes_db_load_note_meta", nb.args(R"("noteId":"q")")),
            "err:Invalid column type Text at index: 8, name: created_at");
  // A bad row fails the whole list.
  EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args()), "err:Invalid column type Text at index: 8, name: created_at");
  // The cast does not check the bytes, so FF is stored between two valid letters. The error counts
  // from 0: one bad byte, at index 1.
  nb.exec("UPDATE notes SET created_at = 1, content = CAST(X'61FF62' AS TEXT) WHERE id = 'q'");
  EXPECT_EQ(nb.call("notes_db_load_note_content", nb.args(R"("noteId":"q")")),
            "err:Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(NoteQueries, SearchAndScans) {
  Notebook nb;
  nb.exec(
      "INSERT INTO notes(id, content, created_at, updated_at, member_folio_ids) VALUES"
      "('a', '<p>100% sure</p><img src=x>', 1, 1, '[\"f1\",\"f2\"]'),"
      "('b', '<p>1000 sure</p>', 2, 2, '[\"f10\"]'),"
      "('c', '<p>a_b</p><IMG>', 3, 3, NULL)");
  // Once the JSON is decoded the pattern is %100\%%, where the escaped percent sign stands for
  // itself. It matches "100% sure" but not "1000 sure".
  EXPECT_EQ(ids_of(nb.call("notes_db_search_note_ids", nb.args(R"("keyword":"%100\\%%")"))),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids_of(nb.call("notes_db_search_note_ids", nb.args(R"("keyword":"%a\\_b%")"))),
            (std::vector<std::string>{"c"}));
  // LIKE ignores ASCII case, so the capitals still find "sure"; any reply longer than "[]" will
  // do.
  EXPECT_EQ(nb.call("notes_db_search_note_ids", nb.args(R"("keyword":"%SURE%")")).size() > 2, true);
  // No row has a thumbnail, but only "a" contains a lowercase <img; the <IMG> in "c" does not
  // count.
  EXPECT_EQ(nb.call("notes_db_load_null_thumbnail_contents", nb.args()),
            R"([{"id":"a","content":"<p>100% sure</p><img src=x>","shard_num":1}])");
  // Folder ids match whole, so f1 does not find the f10 of "b". Asking for f1 twice still returns
  // "a" once.
  EXPECT_EQ(ids_of(nb.call("notes_db_find_notes_with_any_folio_id", nb.args(R"("folioIds":["f1","f1"])"))),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(nb.call("notes_db_find_notes_with_any_folio_id", nb.args(R"("folioIds":[])")), "[]");
  EXPECT_EQ(ids_of(nb.call("notes_db_load_all_contents", nb.args())).size(), 3u);
}

TEST(NoteQueries, LeaseAndPoolRefusals) {
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_count_notes", R"({"notebookPath":"/no/such/notebook"})"), "err:DB not open");
  // The same call succeeds before a lease is entered, which ties the refusals below to the lease.
  EXPECT_EQ(nb.call("notes_db_count_notes", nb.args()), "0");
  {
    // The inner block gives the lock back before the next command, which has to consult the same
    // lease table.
    auto leases = nb.pool().lease->lock();
    ASSERT_TRUE(leases.ok());
    db::LeaseEntry lease;
    lease.kind = db::LeaseKind::kRecovery;
    lease.token = 7;
    (**leases)[*db::notebook_key(nb.path)] = lease;
  }
  EXPECT_EQ(nb.call("notes_db_count_notes", nb.args()), "err:notes_db_recovering");
  {
    auto leases = nb.pool().lease->lock();
    (**leases)[*db::notebook_key(nb.path)].kind = db::LeaseKind::kPreserve;
  }
  EXPECT_EQ(nb.call("notes_db_load_all_meta", nb.args()), "err:notes_db_preserving");
}

TEST(NoteQueries, PagingUsesThePartialIndexes) {
  Notebook nb;
  for (const char* order : {"updated_at", "created_at"}) {
    // Uses the real column list, but the filter and order are written out here; keep them in step
    // with the listing's.
    std::string sql = "EXPLAIN QUERY PLAN " + std::string(kNoteMetaSelect) + " WHERE trashed_at IS NULL ORDER BY " +
                      order + " DESC, id DESC LIMIT 10 OFFSET 0";
    auto plan =
        db::with_read_connection(nb.pool(), nb.path, std::nullopt, [&](db::Connection& c) -> Result<std::string> {
          QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
          std::string all;
          for (;;) {
            QM_ASSIGN_OR_RETURN(bool row, st.step());
            if (!row) return all;
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step.
            QM_ASSIGN_OR_RETURN(std::string detail, st.text(3));
            all += detail + "\n";
          }
        });
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    // A temporary B-tree would mean SQLite sorts the matching rows itself instead of reading them
    // in index order and stopping at the limit.
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;
    EXPECT_NE(plan->find("idx_notes_active_"), std::string::npos) << *plan;
  }
}

TEST(NoteQueries, DerivedThumbnailsStayInsideTheNotebook) {
  Notebook nb;
  nb.add("a", 1);
  nb.add("b", 2, ", thumbnail_src", ", 'given.png'");
  ASSERT_TRUE(os::create_dirs(nb.path + "/shard_0001/a/resources/images").ok());
  ASSERT_TRUE(os::write_new_file(nb.path + "/shard_0001/a/resources/images/readme.txt", "x").ok());
  ASSERT_TRUE(os::write_new_file(nb.path + "/shard_0001/a/resources/images/Photo.JPG", "x").ok());
  // "b" has the later time and comes first, so meta[1] is "a", whose image is found past the text
  // file and despite its capital extension. The stored value of "b" is kept.
  auto meta = Json::parse(nb.call("notes_db_load_all_meta", nb.args()));
  EXPECT_EQ(meta[1]["thumbnail_src"], "resources/images/Photo.JPG");
  EXPECT_EQ(meta[0]["thumbnail_src"], "given.png");
  auto plain = Json::parse(nb.call("notes_db_load_all_meta", nb.args(R"("deriveThumbnails":false)")));
  EXPECT_TRUE(plain[1]["thumbnail_src"].is_null());

  std::vector<records::NoteMeta> escaping(1);
  // Joined to a shard folder, this id would lead up and out of it, so it must yield no thumbnail.
  escaping[0].id = "../../etc";
  derive_missing_thumbnails(escaping, nb.path);
  EXPECT_FALSE(escaping[0].thumbnail_src.has_value());
  // The part after the last dot decides, in any case, and a name without a dot counts as a whole:
  // "PNG" passes, "png.txt" does not.
  for (const char* n : {"a.png", "PNG", "x.TIFF", "b.avif"}) EXPECT_TRUE(is_image_file_name(n)) << n;
  for (const char* n : {"a.tif", "a.jfif", "a.", "a.ico", "png.txt"}) EXPECT_FALSE(is_image_file_name(n)) << n;
}

}  // namespace
}  // namespace quillmar::notes
