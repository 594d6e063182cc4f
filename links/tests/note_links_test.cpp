// Note links on a real keyed notes.db: replacement, import, export and backlinks.
#include "quillmar/links/note_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notes_db_file.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/transaction.h"
#include "quillmar/records/record.h"

namespace quillmar::links {
namespace {

using ::testing::ElementsAre;
using testing::NotesDbFile;
using ::testing::UnorderedElementsAreArray;

// A failed read records a test failure and gives an empty list, so a comparison against expected
// rows still runs.
std::vector<NoteLinkRow> all_links(db::Connection& c) {
  auto rows = db::list_note_links(c);
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  return rows.ok() ? *rows : std::vector<NoteLinkRow>{};
}

// Keeps the order of the query, which the ordering test depends on.
std::vector<std::string> backlink_ids(db::Connection& c, const std::string& target) {
  auto rows = db::list_backlinks(c, target);
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  std::vector<std::string> ids;
  if (rows.ok())
    for (const auto& r : *rows) ids.push_back(r.id);
  return ids;
}

// Each case starts from a->old, b->a and b->old. The rows of "b" share a target with "a" or point
// at it, so a delete that matched on target_id would be caught. For "self-link skipped", targets
// {a, x} must leave a->x plus the two rows of "b", three in all.
TEST(ReplaceNoteLinks, ReplacesTheSourcesSetAndLeavesOtherSourcesAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::vector<NoteLinkRow> after;  // links of "a" afterwards
  };
  const Case cases[] = {
      {"new set", {"x", "y"}, {{"a", "x"}, {"a", "y"}}},
      {"empty set removes all", {}, {}},
      {"self-link skipped", {"a", "x"}, {{"a", "x"}}},
      {"letter case is another id", {"A"}, {{"a", "A"}}},
      {"repeats stored once", {"x", "x", "x"}, {{"a", "x"}}},
      {"ids naming no note kept", {"nowhere", ""}, {{"a", "nowhere"}, {"a", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the rows of one case out of the next.
    NotesDbFile f;
    f.exec("INSERT INTO note_links VALUES('a','old'),('b','a'),('b','old')");
    ASSERT_TRUE(replace_note_links_tx(f.db(), "a", c.targets).ok());
    std::vector<NoteLinkRow> expected = c.after;
    expected.push_back({"b", "a"});
    expected.push_back({"b", "old"});
    EXPECT_THAT(all_links(f.db()), UnorderedElementsAreArray(expected));
  }
  // Clearing a source that has no links is a success, not an error.
  NotesDbFile f;
  EXPECT_TRUE(replace_note_links_tx(f.db(), "lonely", {}).ok());
  EXPECT_TRUE(all_links(f.db()).empty());
}

// Unlike replacement, import keeps the self-link c->c and the pair of empty ids. Pairs already
// stored or repeated in the list are absorbed without an error despite the primary key: one stored
// row and five imported ones end as four.
TEST(ImportNoteLinks, AddsRowsUnfilteredAndRemovesNothing) {
  NotesDbFile f;
  f.exec("INSERT INTO note_links VALUES('a','b')");
  ASSERT_TRUE(import_note_links_tx(f.db(), {}).ok());
  EXPECT_THAT(all_links(f.db()), ElementsAre(NoteLinkRow{"a", "b"}));

  ASSERT_TRUE(import_note_links_tx(f.db(), {{"a", "b"}, {"c", "c"}, {"", ""}, {"c", "c"}, {"d", "a"}}).ok());
  EXPECT_THAT(all_links(f.db()),
              UnorderedElementsAreArray(std::vector<NoteLinkRow>{{"a", "b"}, {"c", "c"}, {"", ""}, {"d", "a"}}));
}

// A statement failing midway must leave the table as it was: a trigger stands in for any
// failure of the database (disk full, I/O error) on the chosen row.
TEST(NoteLinkWrites, AFailureMidwayChangesNothing) {
  NotesDbFile f;
  f.exec("INSERT INTO note_links VALUES('a','old1'),('a','old2'),('z','q')");
  // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open, so rows
  // written earlier in the same call disappear only if the helper rolls back.
  f.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON note_links WHEN NEW.target_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::vector<NoteLinkRow> before = all_links(f.db());

  // "new1" comes before the refused target, so a partial write would show as an extra a->new1 or
  // as missing old rows.
  Status replaced = replace_note_links_tx(f.db(), "a", {"new1", "boom", "new2"});
  EXPECT_EQ(replaced.message(), "refused by test");
  EXPECT_THAT(all_links(f.db()), UnorderedElementsAreArray(before));

  // Here k->l is accepted first and must vanish along with the refused k->boom.
  Status imported = import_note_links_tx(f.db(), {{"k", "l"}, {"k", "boom"}});
  EXPECT_EQ(imported.message(), "refused by test");
  EXPECT_THAT(all_links(f.db()), UnorderedElementsAreArray(before));
  EXPECT_FALSE(f.db().in_transaction()) << "transaction left open";
}

TEST(NoteLinkWrites, BeginAndReadOnlyFailuresReportSqlitesText) {
  NotesDbFile f;
  f.exec("INSERT INTO note_links VALUES('a','b')");
  // A begin that fails is the result by itself, and the outer transaction is not touched.
  f.exec("BEGIN");
  // SQLite does not nest BEGIN, so the message comes from the helper's own begin.
  EXPECT_EQ(replace_note_links_tx(f.db(), "a", {}).message(), "cannot start a transaction within a transaction");
  // COMMIT is an error when no transaction is active, so this also proves that the failed call did
  // not roll back the outer one.
  f.exec("COMMIT");

  // With query_only on, the connection refuses writes but still reads, so the unchanged table can
  // be checked below.
  f.exec("PRAGMA query_only = ON");
  EXPECT_EQ(replace_note_links_tx(f.db(), "a", {"c"}).message(), "attempt to write a readonly database");
  EXPECT_EQ(import_note_links_tx(f.db(), {{"c", "d"}}).message(), "attempt to write a readonly database");
  EXPECT_THAT(all_links(f.db()), ElementsAre(NoteLinkRow{"a", "b"}));
  EXPECT_FALSE(f.db().in_transaction());
}

TEST(NoteLinkWrites, ACommitThatFailsIsRolledBack) {
  NotesDbFile f;
  // A deferred constraint is checked only at COMMIT, which then fails inside the open
  // transaction; the helper must roll back rather than leave the writer mid-transaction.
  f.exec(
      "PRAGMA foreign_keys = ON; CREATE TABLE parent(id TEXT PRIMARY KEY);"
      "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // The body reports success and both inserts are accepted, so the only failure left is COMMIT
  // finding that 'orphan' has no parent row. The p->q link shares the transaction and must go with
  // it.
  Status st = db::in_transaction(f.db(), "BEGIN DEFERRED", [&] {
    f.exec("INSERT INTO note_links VALUES('p','q'); INSERT INTO child VALUES('orphan')");
    return Status::Ok();
  });
  EXPECT_EQ(st.message(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(f.db().in_transaction());
  EXPECT_TRUE(all_links(f.db()).empty());
}

// Export does not look at the notes table: links from or to a trashed note, and ids that have no
// note at all, come out like the others.
TEST(ExportNoteLinks, ReturnsEveryStoredPair) {
  NotesDbFile f;
  EXPECT_EQ(json::to_text(all_links(f.db())), "[]");
  f.add({.id = "live", .created_at = 1, .updated_at = 1});
  f.add({.id = "binned", .created_at = 1, .updated_at = 1, .trashed_at = 5});
  f.exec("INSERT INTO note_links VALUES('binned','live'),('live','ghost'),('ghost','binned')");
  EXPECT_THAT(all_links(f.db()), UnorderedElementsAreArray(std::vector<NoteLinkRow>{
                                     {"binned", "live"}, {"live", "ghost"}, {"ghost", "binned"}}));
}

// Sources are ordered by created_at, then by id bytes: "B" (0x42) precedes "b" (0x62), both
// created at 200. 'binned' is left out because it is trashed, 'missing' because it has no note
// row.
TEST(Backlinks, LiveSourcesOldestFirstTiesByIdBytes) {
  NotesDbFile f;
  f.add({.id = "t", .created_at = 1, .updated_at = 1});
  f.add({.id = "late", .created_at = 300, .updated_at = 1, .title = "Late", .preview = "l"});
  f.add({.id = "b", .created_at = 200, .updated_at = 1});
  f.add({.id = "B", .created_at = 200, .updated_at = 1});
  f.add({.id = "early", .created_at = 100, .updated_at = 1});
  f.add({.id = "binned", .created_at = 50, .updated_at = 1, .trashed_at = 9});
  f.exec(
      "INSERT INTO note_links VALUES('late','t'),('b','t'),('B','t'),('early','t'),('binned','t'),"
      "('missing','t'),('early','ghost')");
  EXPECT_EQ(backlink_ids(f.db(), "nobody"), std::vector<std::string>{});
  EXPECT_THAT(backlink_ids(f.db(), "t"), ElementsAre("early", "B", "b", "late"));
  // Only the source must be a live note; the target "ghost" has no row and still has a backlink.
  EXPECT_THAT(backlink_ids(f.db(), "ghost"), ElementsAre("early"));

  // Links outlive the trashing of their source, so clearing trashed_at brings the backlink back,
  // first in line because 50 is before 100.
  f.exec("UPDATE notes SET trashed_at = NULL WHERE id = 'binned'");
  EXPECT_THAT(backlink_ids(f.db(), "t"), ElementsAre("binned", "early", "B", "b", "late"));

  // The self-link is added by import because replacement would skip it. A note can be its own
  // backlink, and "t", created at 1, sorts first.
  ASSERT_TRUE(import_note_links_tx(f.db(), {{"t", "t"}}).ok());
  EXPECT_THAT(backlink_ids(f.db(), "t"), ElementsAre("t", "binned", "early", "B", "b", "late"));

  auto rows = db::list_backlinks(f.db(), "t");
  ASSERT_TRUE(rows.ok());
  // The last row is "late", created at 300. Its JSON has just these three fields in this order, so
  // a new field in the record would break this check.
  EXPECT_EQ(json::to_text(rows->back()), R"({"id":"late","title":"Late","preview":"l"})");
}

// An object is read by key, in whatever order and ignoring unknown keys, while an array is read by
// position, source first. Both forms may appear in one list.
TEST(NoteLinkRecords, ReadBothFormsAndRefuseOthers) {
  auto object = json::read_value<std::vector<NoteLinkRow>>(
      Json::parse(R"([{"target_id":"t","source_id":"s","extra":1},["s2","t2"]])"));
  ASSERT_TRUE(object.ok()) << object.status().message();
  EXPECT_THAT(*object, ElementsAre(NoteLinkRow{"s", "t"}, NoteLinkRow{"s2", "t2"}));
  struct Case {
    const char* json;
    const char* error;
  };
  // Arrays must have exactly two elements, and the two wrong lengths give different texts: one
  // element reports the expected count, three report too many.
  const Case cases[] = {
      {R"(["s"])", "invalid length 1, expected struct NoteLinkRow with 2 elements"},
      {R"(["s","t","u"])", "invalid length 3, expected fewer elements in array"},
      {R"({"source_id":"s"})", "missing field `target_id`"},
      {R"("s")", "invalid type: string \"s\", expected struct NoteLinkRow"},
  };
  for (const Case& c : cases) {
    auto r = json::read_value<NoteLinkRow>(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

}  // namespace
}  // namespace quillmar::links
