// Pins, view settings, order, trash, purge and deletion of folios through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>

#include "folio_fixture.h"
#include "quillmar/folios/timestamp.h"
#include "quillmar/platform/clock.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::folios {
namespace {

using testing::Notebook;

// Tests the commands that change a folio's state under a clock that stands still, so that every
// new update time is known to the millisecond. Seeded folios carry the update time "u"; a row that
// still shows it was not stamped, which is how the tests tell written rows from untouched ones.
// Where a call touches several rows, a trigger makes a later one fail to show that the earlier
// ones are rolled back. Purge and deletion do not look at times and run without the fixed clock.
constexpr std::int64_t kT0 = 1709283907042LL;  // 2024-03-01T09:05:07.042Z

// Puts a manual clock in place for the whole process and takes it out again at the end of the
// scope. Declare it before the Notebook, so that the notebook is destroyed while the clock still
// exists.
struct ClockScope {
  os::ManualClock clock{kT0 * 1000000};
  ClockScope() { os::set_clock(&clock); }
  // The destructor body runs before the member is destroyed, so the process lets go of the clock
  // while it is still alive.
  ~ClockScope() { os::set_clock(nullptr); }
};

TEST(FolioState, PinsAndViewSettings) {
  ClockScope cs;
  const std::string stamp = "2024-03-01T09:05:07.042Z";
  // A null bumpUpdatedAt counts as absent, and absent means the time is stamped. An empty viewMode
  // is stored as an empty text, not as NULL. An empty folioId still names a folio, so no defaults
  // are written; only leaving folioId out sends the settings to meta, each with its own update
  // time.
  struct Case {
    const char* cmd;
    const char* more;
    const char* sql;
    std::string after;
  } cases[] = {
      {"notes_db_update_folio_pinned", R"("folioId":"f","pinnedNoteIdsJson":"[\"a\"]","bumpUpdatedAt":false)",
       "SELECT pinned_note_ids, updated_at FROM folios", "[\"a\"]|u"},
      {"notes_db_update_folio_pinned", R"("folioId":"f","bumpUpdatedAt":null)",
       "SELECT pinned_note_ids, updated_at FROM folios", "~|" + stamp},
      {"notes_db_update_folio_view_settings", R"("folioId":"f","viewMode":"")",
       "SELECT view_mode, sort_mode, updated_at FROM folios", "|~|" + stamp},
      {"notes_db_update_folio_view_settings", R"("folioId":"","viewMode":"grid")",
       "SELECT count(*) FROM meta WHERE key LIKE 'default%'", "0"},
      {"notes_db_update_folio_view_settings", R"("sortMode":"title")",
       "SELECT key, value FROM meta WHERE key LIKE 'default%' ORDER BY key",
       "default_sort_mode|title;default_sort_mode_updated_at|" + stamp},
  };
  for (const auto& c : cases) {
    Notebook nb;
    // The folio is in the trash, and these commands write to it all the same.
    nb.folio("f", "", 0, "3");
    EXPECT_EQ(nb.call(c.cmd, nb.args(c.more)), "null") << c.more;
    EXPECT_EQ(nb.query(c.sql), c.after) << c.more;
  }
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_update_folio_view_settings", R"({"notebookPath":"/nowhere"})"), "err:DB not open");
  // The second insert of a pair fails: the first is rolled back with it.
  nb.exec(
      "CREATE TRIGGER no_stamp BEFORE INSERT ON meta WHEN NEW.key = 'default_view_mode_updated_at' "
      "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  EXPECT_EQ(nb.call("notes_db_update_folio_view_settings", nb.args(R"("viewMode":"grid","sortMode":"x")")),
            "err:stamp refused");
  // The count takes in the sort mode too: the failed view mode stamp must leave neither setting
  // behind.
  EXPECT_EQ(nb.query("SELECT count(*) FROM meta WHERE key LIKE 'default%'"), "0");
}

TEST(FolioState, StampIsTakenWhenTheWriteRuns) {
  ClockScope cs;
  Notebook nb;
  nb.folio("f");
  // The future lives outside the block because the reply can only come once the block has released
  // the write slot; waiting for it inside would hang.
  std::future<std::string> reply;
  {
    db::SlotRef keep;
    auto writer = db::acquire_write_slot(nb.pool(), nb.path, std::nullopt, keep);
    ASSERT_TRUE(writer.ok());
    // Counted before the call starts, so any rise above it means that the command has taken its
    // own reference to the slot.
    const long holders = keep.use_count();
    reply = nb.call_async("notes_db_update_folio_pinned", nb.args(R"("folioId":"f")"));
    // The call holds the writer's slot too once it waits for its lock: from then on the
    // clock moves before the write runs.
    ASSERT_TRUE(::quillmar::testing::wait_until([&] { return keep.use_count() > holders; })) << keep.use_count();
    cs.clock.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(reply.get(), "null");
  // Five seconds past the start: the stamp is read when the write runs, not when the call came in.
  EXPECT_EQ(nb.query("SELECT updated_at FROM folios"), format_utc_iso_millis(kT0 + 5000));
}

TEST(FolioState, ReorderWritesOnlyMovedRows) {
  ClockScope cs;
  const std::string stamp = "2024-03-01T09:05:07.042Z";
  // The new position is the index in the list, and a row is written and reported only if its
  // stored position differs. For a, b, a, the first a already stands at 0, then the second moves
  // it to 2, so a is reported once. Folios not listed keep their position, as b does in the third
  // case.
  struct Case {
    const char* ids;
    int c_before;
    const char* reply;
    std::string after;
  } cases[] = {
      {R"(["a","b","c"])", 2, "[]", "a|0|u;b|1|u;c|2|u"},
      {R"(["b","a","c"])", 2, R"(["b","a"])", "a|1|" + stamp + ";b|0|" + stamp + ";c|2|u"},
      {R"(["a","x","c"])", 7, R"(["c"])", "a|0|u;b|1|u;c|2|" + stamp},  // x still takes position 1
      {R"(["a","b","a"])", 2, R"(["a"])", "a|2|" + stamp + ";b|1|u;c|2|u"},
      {R"([])", 2, "[]", "a|0|u;b|1|u;c|2|u"},
  };
  for (const auto& c : cases) {
    Notebook nb;
    nb.folio("a", "", 0);
    nb.folio("b", "", 1);
    nb.folio("c", "", c.c_before);
    EXPECT_EQ(nb.call("notes_db_reorder_folios", nb.args(std::string("\"orderedIds\":") + c.ids)), c.reply) << c.ids;
    EXPECT_EQ(nb.query("SELECT id, sort_order, updated_at FROM folios ORDER BY id"), c.after) << c.ids;
  }
  Notebook nb;
  nb.folio("a", "", 5);
  nb.folio("boom", "", 5);
  nb.exec("CREATE TRIGGER boom BEFORE UPDATE ON folios WHEN NEW.id = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Folio a would move from 5 to 0 before boom fails, so finding it at 5 proves the rollback.
  EXPECT_EQ(nb.call("notes_db_reorder_folios", nb.args(R"("orderedIds":["a","boom"])")), "err:boom");
  EXPECT_EQ(nb.query("SELECT id, sort_order, updated_at FROM folios ORDER BY id"), "a|5|u;boom|5|u");
  EXPECT_EQ(nb.call("notes_db_reorder_folios", R"({"notebookPath":"/nowhere","orderedIds":[]})"), "[]");
}

TEST(FolioState, TrashAndRestoreOnlyFromTheOtherState) {
  ClockScope cs;
  const std::string stamp = "2024-03-01T09:05:07.042Z";
  // Being in the trash means having a time that is not NULL, so 0 and -4 are valid trash times.
  // Trashing a trashed folio answers 0 and keeps the first time, 5. A null reply here stands for
  // an argument error, checked by its prefix.
  struct Case {
    const char* stored;
    const char* more;
    const char* reply;
    std::string after;
  } cases[] = {
      {"NULL", R"("trashedAt":0)", "1", "0|" + stamp},
      {"NULL", R"("trashedAt":-4)", "1", "-4|" + stamp},
      {"5", R"("trashedAt":9)", "0", "5|u"},
      {"5", R"("trashedAt":null)", "1", "~|" + stamp},
      {"5", "", "1", "~|" + stamp},
      {"NULL", "", "0", "~|u"},
      {"NULL", R"("trashedAt":1.0)", nullptr, "~|u"},
  };
  for (const auto& c : cases) {
    Notebook nb;
    nb.folio("f", "", 3, c.stored);
    // A live child must stay as it is: trashing or restoring its parent does not reach down to it.
    nb.folio("child", "f");
    const std::string more = std::string(R"("id":"f")") + (*c.more ? "," : "") + c.more;
    auto reply = nb.call("notes_db_set_folio_trashed_at", nb.args(more));
    if (c.reply) {
      EXPECT_EQ(reply, c.reply) << more;
    } else {
      EXPECT_EQ(reply.rfind("err:invalid args `trashedAt`", 0), 0u) << reply;
    }
    EXPECT_EQ(nb.query("SELECT trashed_at, updated_at FROM folios WHERE id = 'f'"), c.after) << more;
    EXPECT_EQ(nb.query("SELECT trashed_at, sort_order FROM folios WHERE id = 'child'"), "~|0");
  }
}

TEST(FolioState, PurgeRemovesExactlyTheTrashedSubtree) {
  // Once the root is trashed, everything below it goes, live or not. From R the walk finds A and
  // B, takes B first, then A, then A's child C, giving R, B, A, C. A folio that was already
  // visited is not taken again, which ends the loop between X and Y.
  struct Case {
    const char* root;
    const char* reply;
    const char* left;
  } cases[] = {
      {"R", R"(["R","B","A","C"])", "P;S;T;X"},  // siblings in reverse row order, depth first
      {"A", "[]", "A;B;C;P;R;S;T;X"},            // live root, trashed child below
      {"zz", "[]", "A;B;C;P;R;S;T;X"},
      {"X", R"(["X","Y"])", "A;B;C;P;R;S;T"},  // X and Y name each other as parent
  };
  for (const auto& c : cases) {
    Notebook nb;
    nb.folio("P");
    nb.folio("R", "P", 0, "1");  // trashed root under a live parent
    nb.folio("A", "R");
    nb.folio("B", "R", 0, "2");
    nb.folio("C", "A");
    nb.folio("S", "P", 0, "3");  // trashed sibling of the root stays
    nb.folio("T", "T", 0, "4");  // its own parent
    nb.folio("X", "Y", 0, "5");
    nb.folio("Y", "X");
    // Y stays only for the loop case; elsewhere X is left with a parent that does not exist, which
    // must not disturb the purge.
    if (std::string(c.root) != "X") nb.exec("DELETE FROM folios WHERE id = 'Y'");
    EXPECT_EQ(nb.call("notes_db_purge_trashed_folio", nb.args(std::string(R"("rootId":")") + c.root + "\"")), c.reply)
        << c.root;
    EXPECT_EQ(nb.query("SELECT id FROM folios ORDER BY id"), c.left) << c.root;
  }
  Notebook nb;
  nb.folio("T", "T", 0, "4");
  EXPECT_EQ(nb.call("notes_db_purge_trashed_folio", nb.args(R"("rootId":"T")")), R"(["T"])");
  // A stored parent_id of the wrong type fails the purge before anything is deleted.
  nb.folio("R", "", 0, "1");
  nb.folio("A", "R");
  // This folio is not below R, yet its blob parent fails the purge, so the parent links are read
  // beyond the subtree itself.
  nb.exec("INSERT INTO folios(id, parent_id) VALUES('odd', X'01')");
  auto reply = nb.call("notes_db_purge_trashed_folio", nb.args(R"("rootId":"R")"));
  EXPECT_EQ(reply.rfind("err:Invalid column type", 0), 0u) << reply;
  EXPECT_EQ(nb.query("SELECT id FROM folios ORDER BY id"), "A;R;odd");
}

TEST(FolioState, DeleteFoliosLeavesChildrenAndIsAllOrNothing) {
  Notebook nb;
  nb.folio("p");
  nb.folio("c", "p");
  nb.folio("q");
  // Unknown and repeated ids are passed over without an error.
  EXPECT_EQ(nb.call("notes_db_delete_folios", nb.args(R"("ids":["p","zz","p"])")), "null");
  // The child keeps p as its parent although p is gone; deletion neither moves nor removes
  // children.
  EXPECT_EQ(nb.query("SELECT id, parent_id FROM folios ORDER BY id"), "c|p;q|~");
  EXPECT_EQ(nb.call("notes_db_delete_folios", R"({"notebookPath":"/nowhere","ids":[]})"), "null");
  nb.exec("CREATE TRIGGER keep_c BEFORE DELETE ON folios WHEN OLD.id = 'c' BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Folio q comes first in the list and must return when c is refused.
  EXPECT_EQ(nb.call("notes_db_delete_folios", nb.args(R"("ids":["q","c"])")), "err:kept");
  EXPECT_EQ(nb.query("SELECT id FROM folios ORDER BY id"), "c;q");
}

}  // namespace
}  // namespace quillmar::folios
