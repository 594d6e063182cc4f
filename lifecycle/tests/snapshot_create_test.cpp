// Snapshot generations taken on request from an open keyed notebook while other work
// changes it: the change is made at the moment between the unlocked copy of notes.db and
// the re-check, through the re-check probe.
#include "quillmar/lifecycle/snapshot_create.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/lifecycle/commands.h"
#include "quillmar/lifecycle/open.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::lifecycle {
namespace {

using db::testing::TestNotebook;
using quillmar::testing::TempDir;

const std::string kSkipLine =
    "[notes_db_snapshot_create] optimistic copy skipped; retrying with the locked procedure: ";

// A keyed notebook, open, with one row of `keep` in notes.db and a second one only in the log.
struct SnapshotNotebook : TestNotebook {
  SnapshotNotebook() : TestNotebook(register_lifecycle_commands) {
    exec("CREATE TABLE keep(x); INSERT INTO keep VALUES(1)");
    EXPECT_EQ(call("notes_db_checkpoint", args()), "null");
    exec("INSERT INTO keep VALUES(2)");
  }
  std::string wal() const { return path + "/notes.db-wal"; }
  std::string snapshots() const { return path + "/.snapshots"; }
  // Every name in .snapshots (none when the folder is absent).
  std::vector<std::string> snapshot_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(snapshots(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  void close_without_checkpoint() {
    std::shared_ptr<db::PoolEntry> entry;
    {
      auto map = pool().pool->lock();
      entry = (*map)->begin()->second;
      (*map)->clear();
    }
    close_pool_entry_no_checkpoint(*entry);
  }
};

// Runs `between` inside the optimistic copy, right before its re-check; counts the calls.
struct Between {
  explicit Between(std::function<void()> fn) {
    set_optimistic_recheck_probe([this, fn = std::move(fn)] {
      ++calls;
      fn();
    });
  }
  ~Between() { set_optimistic_recheck_probe({}); }
  std::atomic<int> calls{0};
};

struct Answer {
  std::string reply;
  std::string stderr_text;
};
Answer snapshot_create(SnapshotNotebook& nb) {
  ::testing::internal::CaptureStderr();
  std::string reply = nb.call("notes_db_snapshot_create", nb.args());
  return {reply, ::testing::internal::GetCapturedStderr()};
}

std::string field(const std::string& reply, const std::string& name) {
  auto v = Json::parse(reply, nullptr, false);
  return v.is_object() && v.contains(name) && v[name].is_string() ? v[name].get<std::string>()
                                                                  : "<none: " + reply + ">";
}

// The rows of `keep` that a generation holds, read with the notebook key from a copy of it
// (and its log), so nothing is created beside the generation itself.
std::int64_t rows_in_generation(const SnapshotNotebook& nb, const std::string& name) {
  TempDir copy;
  std::filesystem::copy_file(nb.snapshots() + "/" + name, copy / "notes.db");
  if (std::filesystem::exists(nb.snapshots() + "/" + name + "-wal"))
    std::filesystem::copy_file(nb.snapshots() + "/" + name + "-wal", copy / "notes.db-wal");
  auto c = db::Connection::open((copy / "notes.db").string(), db::kOpenFlagsNoCreate);
  if (!c.ok() || !db::apply_key(*c, db::testing::kTestKey).ok()) return -1;
  auto n = c->query_int64("SELECT count(*) FROM keep");
  return n.ok() ? *n : -1;
}

// The one published generation of the folder; fails on temporaries or a second one.
std::string only_generation(const SnapshotNotebook& nb) {
  std::string found;
  for (const auto& name : nb.snapshot_files()) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    if (name.ends_with(".db")) {
      EXPECT_TRUE(found.empty()) << found << " and " << name;
      found = name;
    }
  }
  return found;
}

void expect_mode_matches_name(const std::string& reply) {
  const std::string name = field(reply, "fileName"), mode = field(reply, "mode");
  if (mode == "normal") {
    EXPECT_TRUE(name.starts_with("localsnap-")) << reply;
  } else {
    EXPECT_TRUE(name.starts_with("notes-")) << reply;
    EXPECT_TRUE(mode == "compat" || mode == "publish-only") << reply;
  }
  EXPECT_EQ(name.size(), name.starts_with("localsnap-") ? 28u : 24u) << reply;
}

TEST(SnapshotCreate, OpenAndIdleIsCopiedOptimistically) {
  SnapshotNotebook nb;
  Between between([] {});
  auto a = snapshot_create(nb);
  EXPECT_EQ(between.calls.load(), 1);
  EXPECT_EQ(a.stderr_text.find(kSkipLine), std::string::npos) << a.stderr_text;
  expect_mode_matches_name(a.reply);
  const std::string name = field(a.reply, "fileName");
  EXPECT_EQ(only_generation(nb), name);
  EXPECT_TRUE(std::filesystem::exists(nb.snapshots() + "/" + name + "-wal"));
  EXPECT_EQ(rows_in_generation(nb, name), 2);  // the row only in the log came along
  // The notebook stays open and writable.
  EXPECT_NO_THROW(nb.exec("INSERT INTO keep VALUES(3)"));
}

// Each change between the body copy and the re-check drops the optimistic attempt without
// a trace; the locked procedure then answers with a whole generation.
TEST(SnapshotCreate, ChangeBeforeTheRecheckFallsBackToTheLockedProcedure) {
  TempDir other;
  struct Case {
    const char* name;
    std::function<void(SnapshotNotebook&)> before;  // ahead of the command
    std::function<void(SnapshotNotebook&)> between;
    std::int64_t rows;  // in the answered generation
    bool still_open;
  } cases[] = {
      {"checkpoint of this notebook", [](SnapshotNotebook&) {},
       [](SnapshotNotebook& nb) { EXPECT_EQ(nb.call("notes_db_checkpoint", nb.args()), "null"); }, 2, true},
      {"checkpoint of another notebook", [](SnapshotNotebook&) {},
       [&other](SnapshotNotebook&) {
         auto c = db::Connection::open((other / "notes.db").string(), db::kOpenFlagsCreate);
         ASSERT_TRUE(c.ok());
         ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x)").ok());
         ASSERT_TRUE(db::checkpoint_passive(*c, other.str()).ok());
       },
       2, true},
      {"database closed", [](SnapshotNotebook&) {}, [](SnapshotNotebook& nb) { nb.close_without_checkpoint(); }, 2,
       false},
      {"log vanished", [](SnapshotNotebook&) {},
       [](SnapshotNotebook& nb) { std::filesystem::rename(nb.wal(), nb.wal() + ".aside"); }, 1, true},
      {"log appeared", [](SnapshotNotebook& nb) { std::filesystem::rename(nb.wal(), nb.wal() + ".aside"); },
       [](SnapshotNotebook& nb) { std::filesystem::rename(nb.wal() + ".aside", nb.wal()); }, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotNotebook nb;
    c.before(nb);
    Between between([&] { c.between(nb); });
    auto a = snapshot_create(nb);
    EXPECT_EQ(between.calls.load(), 1);
    EXPECT_NE(a.stderr_text.find(kSkipLine + nb.path + "\n"), std::string::npos) << a.stderr_text;
    expect_mode_matches_name(a.reply);
    const std::string name = field(a.reply, "fileName");
    EXPECT_EQ(only_generation(nb), name);
    EXPECT_EQ(std::filesystem::exists(nb.snapshots() + "/" + name + "-wal"), c.rows == 2);
    EXPECT_EQ(rows_in_generation(nb, name), c.rows);
    EXPECT_EQ((*nb.pool().pool->lock())->size(), c.still_open ? 1u : 0u);
  }
}

// A lease taken while the body was copied refuses the command: no retry, nothing left.
TEST(SnapshotCreate, LeaseBegunDuringTheCopyRefusesWithoutRetry) {
  struct Case {
    const char* name;
    std::function<void(SnapshotNotebook&)> between;
    std::string answer;
  } cases[] = {
      {"recovery session",
       [](SnapshotNotebook& nb) {
         EXPECT_NE(nb.call("notes_db_begin_recovery", nb.args()).find_first_of("0123456789"), std::string::npos);
       },
       "err:notes_db_recovering"},
      {"preservation lease",
       [](SnapshotNotebook& nb) {
         auto map = nb.pool().pool->lock();
         auto leases = nb.pool().lease->lock();
         db::LeaseEntry lease;
         lease.kind = db::LeaseKind::kPreserve;
         lease.owner_label = "main";
         lease.token = db::next_lease_token();
         (**leases)[*db::notebook_key(nb.path)] = lease;
       },
       "err:notes_db_preserving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotNotebook nb;
    Between between([&] { c.between(nb); });
    auto a = snapshot_create(nb);
    EXPECT_EQ(a.reply, c.answer);
    EXPECT_EQ(between.calls.load(), 1);
    EXPECT_EQ(a.stderr_text.find(kSkipLine), std::string::npos) << a.stderr_text;
    EXPECT_TRUE(nb.snapshot_files().empty()) << nb.snapshot_files().front();
    // Refused before any copy while the lease stays.
    EXPECT_EQ(nb.call("notes_db_snapshot_create", nb.args()), c.answer);
    EXPECT_EQ(between.calls.load(), 1);
  }
}

// Closed before the command: the locked procedure under the notebook lock alone, and a
// failure inside the optimistic copy is answered as it is, without a retry.
TEST(SnapshotCreate, ClosedNotebookAndFailedOptimisticCopy) {
  SnapshotNotebook nb;
  Between between([] {});
  nb.close_without_checkpoint();
  auto a = snapshot_create(nb);
  EXPECT_EQ(between.calls.load(), 0);
  expect_mode_matches_name(a.reply);
  EXPECT_EQ(rows_in_generation(nb, field(a.reply, "fileName")), 2);

  SnapshotNotebook open;
  os::arm_fault("snapshot.after_copy", os::FaultAction::kFail);
  auto failed = snapshot_create(open);
  os::disarm_all_faults();
  EXPECT_EQ(failed.reply, "err:injected fault at snapshot.after_copy");
  EXPECT_EQ(between.calls.load(), 0);
  EXPECT_EQ(failed.stderr_text.find(kSkipLine), std::string::npos);
  EXPECT_TRUE(open.snapshot_files().empty());
}

}  // namespace
}  // namespace quillmar::lifecycle

namespace quillmar::lifecycle {
namespace {

// Two spellings of one notebook folder take one snapshot lock: while one is held, a taker
// through the other waits; another folder has a lock of its own.
TEST(SnapshotLock, SpellingsOfOneFolderExcludeEachOther) {
  quillmar::testing::TempDir dir;
  std::filesystem::create_directory(dir / "book");
  std::filesystem::create_directory(dir / "other");
  std::filesystem::create_directory_symlink(dir / "book", dir / "alias");
  const std::string book = dir.str() + "/book";
  EXPECT_NE(snapshot_mutex(dir.str() + "/other"), snapshot_mutex(book));
  for (const std::string& spelling : {dir.str() + "/alias", dir.str() + "/./book", dir.str() + "/other/../alias/"}) {
    EXPECT_EQ(snapshot_mutex(spelling), snapshot_mutex(book)) << spelling;
    auto held = std::make_unique<os::FairMutex::Guard>(snapshot_lock(book));
    bool taken = false;
    os::FairMutex::acquire_async(snapshot_mutex(spelling), [&](os::FairMutex::Guard) { taken = true; });
    EXPECT_FALSE(taken) << spelling;
    held.reset();
    EXPECT_TRUE(taken) << spelling;
  }
}

}  // namespace
}  // namespace quillmar::lifecycle
