// Opening, checkpointing, closing and snapshotting real notebook databases, in process and
// through the headless program (with crashes injected between the steps of a snapshot).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/lifecycle/open.h"
#include "quillmar/lifecycle/restore.h"
#include "quillmar/lifecycle/snapshots.h"
#include "quillmar/lifecycle/wal_safety.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::lifecycle {
namespace {

using quillmar::testing::TempDir;
using quillmar::testing::write_file;

const std::string kKey(64, 'a');

using quillmar::testing::HeadlessRun;
using HeadlessSession = quillmar::testing::HeadlessProgram;

// Runs the real program on `input`, with `faults` (e.g. "snapshot.after_copy=crash") armed.
HeadlessRun run_headless(const std::string& input, const std::string& data_dir, const std::string& faults = "") {
  HeadlessRun run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, input, data_dir, faults);
  // Without an armed fault the program must end cleanly (a sanitizer report ends it otherwise).
  if (faults.empty()) {
    EXPECT_EQ(run.exit_code, 0);
  }
  return run;
}

std::string call(int id, const std::string& cmd, const std::string& args) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
}

// Writes `n` notes straight into the file (plain notebook).
void add_notes(const std::string& folder, int n) {
  auto conn = db::Connection::open(folder + "/notes.db", 0x2 | 0x40);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(
        conn->exec("INSERT INTO notes(id, created_at, updated_at) VALUES('n" + std::to_string(i) + "', 1, 1)").ok());
}

// Writes notes and leaves them in the log, as the engine does until a checkpoint.
void add_notes_in_log(const std::string& folder, const std::vector<std::string>& ids) {
  auto conn = db::Connection::open(folder + "/notes.db", 0x2);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(conn->set_no_checkpoint_on_close(true).ok());
  for (const auto& id : ids)
    ASSERT_TRUE(conn->exec("INSERT INTO notes(id, created_at, updated_at) VALUES('" + id + "', 1, 1)").ok());
}

std::set<std::string> note_ids(const std::string& db_file) {
  std::set<std::string> ids;
  auto conn = db::Connection::open(db_file, 0x2);
  if (!conn.ok()) return {"<unopenable>"};
  auto st = conn->prepare("SELECT id FROM notes");
  if (!st.ok()) return {"<unreadable>"};
  while (true) {
    auto row = st->step();
    if (!row.ok()) return {"<unreadable>"};
    if (!*row) return ids;
    ids.insert(*st->text(0));
  }
}

// A plain notebook with a snapshot generation of {n0, n1, n2} (its log included), after
// which n0 was deleted (checkpointed into the body) and "late" added (only in the log): a
// restore that loses the log, or mixes the two, shows as neither set.
const std::set<std::string> kOldSet = {"n1", "n2", "late"};
const std::set<std::string> kRestoredSet = {"n0", "n1", "n2"};
// A plain notebook whose database was created by an open and closed without a checkpoint.
void open_and_close_without_checkpoint(const std::string& folder) {
  write_file(folder + "/.notebookinfo", "{}");
  db::NoteDbPool pool;
  keys::NotebookKeyIndex index;
  OpenRequest req{folder, {}, {}, {}, &pool, &index, nullptr, false, false, true};
  EXPECT_TRUE(open_notebook_db(req).ok());
  for (auto& [k, e] : **pool.pool->lock()) close_pool_entry_no_checkpoint(*e);
}

std::string prepare_restore_case(const std::string& folder) {
  open_and_close_without_checkpoint(folder);
  add_notes_in_log(folder, {"n0", "n1", "n2"});
  auto gen = create_snapshot_generation(folder, "20250102T030405", false);
  EXPECT_TRUE(gen.ok()) << gen.status().message();
  EXPECT_TRUE(std::filesystem::exists(folder + "/.snapshots/" + gen->file_name + "-wal"));
  {
    auto conn = db::Connection::open(folder + "/notes.db", 0x2);
    EXPECT_TRUE(conn->exec("DELETE FROM notes WHERE id = 'n0'").ok());
  }
  add_notes_in_log(folder, {"late"});
  EXPECT_TRUE(std::filesystem::exists(folder + "/notes.db-wal"));
  return gen->file_name;
}

std::int64_t count_notes(const std::string& db_file) {
  auto conn = db::Connection::open(db_file, 0x2);
  if (!conn.ok()) return -1;
  auto n = conn->query_int64("SELECT count(*) FROM notes");
  return n.ok() ? *n : -1;
}

std::size_t snapshot_files(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder + "/.snapshots", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The snapshot taken before an open over a log left by an unfinished close: only when the
// body changed under that log (its size or its last write), or when the record cannot tell.
TEST(SnapshotBeforeOpen, OnlyWhenTheBodyChangedUnderTheLeftLog) {
  TempDir dir;
  const std::string folder = dir.str();
  open_and_close_without_checkpoint(folder);
  add_notes_in_log(folder, {"n0"});
  const auto body = db::notes_db_write_stamp(folder);
  const auto log = db::check_wal_file_state(folder);
  ASSERT_TRUE(body && log && log->size > 0);
  const db::CloseRecord same{true, body->size, body->last_write, true, log->size, log->header};
  using Kind = StepOutcome::Kind;
  struct Case {
    const char* name;
    std::function<void(db::CloseRecord&)> change;  // null: no record
    Kind want;
  };
  const Case cases[] = {
      {"no record", nullptr, Kind::kNothing},
      {"body and log as recorded", [](db::CloseRecord&) {}, Kind::kNothing},
      {"body one byte longer", [](db::CloseRecord& m) { m.body_size -= 1; }, Kind::kDone},
      {"body written later", [](db::CloseRecord& m) { m.body_last_write -= 1; }, Kind::kDone},
      {"another log size: a log of this body", [](db::CloseRecord& m) { m.log_size += 1; }, Kind::kNothing},
      {"another log header: a log of this body", [](db::CloseRecord& m) { m.log_header[31] ^= 1; }, Kind::kNothing},
      {"no body recorded", [](db::CloseRecord& m) { m.body_present = false; }, Kind::kDone},
      {"no log recorded", [](db::CloseRecord& m) { m.log_present = false; }, Kind::kDone},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<db::CloseRecord> mark;
    if (c.change) {
      mark = same;
      c.change(*mark);
    }
    const std::string stamp = "2025010" + std::to_string(++n) + "T030405";
    const auto before = snapshot_files(folder);
    const StepOutcome got = snapshot_before_open(folder, mark, stamp);
    EXPECT_EQ(got.kind, c.want) << got.error;
    EXPECT_EQ(snapshot_files(folder) > before, c.want == Kind::kDone);
  }
  // With no log left, nothing is taken whatever the record says.
  db::CloseRecord changed = same;
  changed.body_size -= 1;
  std::filesystem::remove(folder + "/notes.db-wal");
  EXPECT_EQ(snapshot_before_open(folder, changed, "20250109T030405").kind, Kind::kNothing);
}

TEST(OpenClose, KeyedNotebookOpensCreatesAndIsReplacedByADifferentKey) {
  TempDir nb;
  write_file(nb / ".notebookinfo", R"({"encryption":{"v":1}})");
  db::NoteDbPool pool;
  keys::NotebookKeyIndex index;
  (*index.state.lock())
      ->entries.emplace("nb1", keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(kKey), {"main"}});
  OpenRequest req;
  req.notebook_path = nb.str();
  req.pool = &pool;
  req.key_index = &index;
  req.notebook_id = "nb1";

  // Keyless: the notebook says it is encrypted.
  EXPECT_EQ(open_notebook_db(req).status().message(), "notebook_locked");
  req.key_hex = crypto::SecretBytes::from_text(kKey);
  req.keyed = true;
  EXPECT_EQ(open_notebook_db(req).status().message(), "notes_db_missing");
  req.allow_create = true;
  auto opened = open_notebook_db(req);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ(*opened, std::nullopt);
  EXPECT_EQ((*pool.pool->lock())->size(), 1u);

  // The key evicted while the open ran: nothing stays in the pool.
  (*index.state.lock())->entries.clear();
  EXPECT_EQ(open_notebook_db(req).status().message(), "notebook_locked");
  EXPECT_TRUE((*pool.pool->lock())->empty());
}

TEST(OpenClose, AbsentWithTracesRefusesFreshCreate) {
  TempDir nb;
  write_file(nb / ".notebookinfo", "{}");
  write_file(nb / "notes.db-wal", "frames");
  db::NoteDbPool pool;
  keys::NotebookKeyIndex index;
  OpenRequest req;
  req.notebook_path = nb.str();
  req.pool = &pool;
  req.key_index = &index;
  req.allow_create = true;
  EXPECT_EQ(open_notebook_db(req).status().message(), "notes_db_absent_with_traces");
  EXPECT_FALSE(std::filesystem::exists(nb / "notes.db"));
}

TEST(Headless, OpenCheckpointCloseAndExists) {
  TempDir data, nb;
  write_file(nb / ".notebookinfo", "{}");
  const std::string args = "{\"notebookPath\":\"" + nb.str() + "\"";
  auto run = run_headless(call(1, "notes_db_exists", args + "}"), data.str());
  EXPECT_EQ(run.out, "{\"id\":1,\"ok\":false}\n");
  run = run_headless(call(2, "notes_db_open", args + ",\"allowCreate\":true}"), data.str());
  EXPECT_EQ(run.out, "{\"id\":2,\"ok\":null}\n");
  HeadlessSession session(QUILLMAR_BINARY, data.str());
  EXPECT_EQ(session.call(call(1, "notes_db_open", args + "}")), "{\"id\":1,\"ok\":null}\n");
  EXPECT_EQ(session.call(call(2, "notes_db_checkpoint", args + "}")), "{\"id\":2,\"ok\":null}\n");
  EXPECT_EQ(session.call(call(3, "notes_db_close", args + "}")), "{\"id\":3,\"ok\":null}\n");
  EXPECT_EQ(session.call(call(4, "notes_db_checkpoint", args + "}")), "{\"id\":4,\"err\":\"DB not open\"}\n");
  EXPECT_EQ(session.call(call(5, "notes_db_exists", args + "}")), "{\"id\":5,\"ok\":true}\n");
  EXPECT_EQ(session.finish(), 0);
  // A clean close leaves no log behind.
  EXPECT_FALSE(std::filesystem::exists(nb / "notes.db-wal"));
}

// Two windows with one notebook open: a window's idle close lets go of its own hold only,
// so the other window's reads go on; a plain close (a lock, a conversion) closes it for
// every window, and a window that goes away gives its hold up.
TEST(Headless, AnIdleCloseLeavesTheDatabaseToTheOtherWindowThatOpenedIt) {
  TempDir data, nb;
  write_file(nb / ".notebookinfo", "{}");
  const std::string args = "{\"notebookPath\":\"" + nb.str() + "\"";
  HeadlessSession session(QUILLMAR_BINARY, data.str());
  int id = 0;
  auto in = [&](const std::string& window, const std::string& cmd, const std::string& more = "") {
    const std::string n = std::to_string(++id);
    std::string reply = session.call("{\"id\":" + n + ",\"window\":\"" + window + "\",\"cmd\":\"" + cmd +
                                     "\",\"args\":" + args + more + "}}");
    const std::string prefix = "{\"id\":" + n + ",";
    EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  };
  const std::string ok = "\"ok\":null", not_open = "\"err\":\"DB not open\"";
  const std::string idle = ",\"idle\":true";
  auto both_open = [&] {
    ASSERT_EQ(in("main", "notes_db_open", ",\"allowCreate\":true"), ok);
    ASSERT_EQ(in("compact-A", "notes_db_open"), ok);
  };

  both_open();
  EXPECT_EQ(in("main", "notes_db_close", idle), ok);
  EXPECT_EQ(in("compact-A", "notes_db_checkpoint"), ok);
  EXPECT_EQ(in("main", "notes_db_close", idle), ok);  // a second idle close of the same window changes nothing
  EXPECT_EQ(in("compact-A", "notes_db_checkpoint"), ok);
  EXPECT_EQ(in("compact-A", "notes_db_close", idle), ok);
  EXPECT_EQ(in("main", "notes_db_checkpoint"), not_open);

  both_open();
  EXPECT_EQ(in("main", "notes_db_close"), ok);
  EXPECT_EQ(in("compact-A", "notes_db_checkpoint"), not_open);

  both_open();
  session.send(R"({"hook":"window_destroyed","window":"compact-A"})");
  EXPECT_EQ(in("main", "notes_db_close", idle), ok);
  EXPECT_EQ(in("main", "notes_db_checkpoint"), not_open);

  // A page that loads again starts with no hold either.
  both_open();
  session.send(R"({"hook":"page_load","window":"compact-A"})");
  EXPECT_EQ(in("main", "notes_db_close", idle), ok);
  EXPECT_EQ(in("compact-A", "notes_db_checkpoint"), not_open);
  EXPECT_EQ(session.finish(), 0);
}

// The end of the input ends the run as the window's close does: every notebook database is
// checkpointed and closed, so a copy of notes.db alone (what a sync client or a backup may
// take) holds the last writes, a new notebook's tables included.
TEST(Headless, TheEndOfInputLeavesEveryWriteInNotesDbAlone) {
  TempDir data, nb, copy;
  write_file(nb / ".notebookinfo", "{}");
  const std::string args = "{\"notebookPath\":\"" + nb.str() + "\"";
  HeadlessSession session(QUILLMAR_BINARY, data.str());
  ASSERT_EQ(session.call(call(1, "notes_db_open", args + ",\"allowCreate\":true}")), "{\"id\":1,\"ok\":null}\n");
  const std::string row =
      R"("row":{"id":"late","title":"T","content":"<p>x</p>","tags":"[]","theme":"default","is_pinned":false,)"
      R"("created_at":1,"updated_at":2})";
  ASSERT_EQ(session.call(call(2, "notes_db_upsert_note", args + "," + row + "}")), "{\"id\":2,\"ok\":null}\n");
  // While the program runs, the write sits in the log.
  EXPECT_GT(std::filesystem::file_size(nb / "notes.db-wal"), 0u);
  EXPECT_EQ(session.finish(), 0);
  std::filesystem::copy_file(nb / "notes.db", copy / "notes.db");
  EXPECT_EQ(note_ids(copy.str() + "/notes.db"), (std::set<std::string>{"late"}));
}

TEST(Headless, CrashInsideASnapshotLeavesEveryNote) {
  TempDir data, nb;
  write_file(nb / ".notebookinfo", "{}");
  const std::string args = "{\"notebookPath\":\"" + nb.str() + "\"";
  auto run = run_headless(call(1, "notes_db_open", args + ",\"allowCreate\":true}"), data.str());
  ASSERT_EQ(run.out, "{\"id\":1,\"ok\":null}\n");
  add_notes(nb.str(), 3);
  for (const char* point : {"snapshot.after_copy", "snapshot.before_publish"}) {
    run = run_headless(call(1, "notes_db_snapshot_create", args + "}"), data.str(), std::string(point) + "=crash");
    EXPECT_EQ(run.exit_code, 86) << point;
    EXPECT_EQ(count_notes(nb.str() + "/notes.db"), 3) << point;
    // Nothing was published half-written: only temporaries (or a whole log) remain.
    for (auto& e : std::filesystem::directory_iterator(nb / ".snapshots"))
      EXPECT_FALSE(e.path().string().ends_with(".db")) << e.path();
    std::filesystem::remove_all(nb / ".snapshots");  // the temporaries would block this second's stamp
  }
  run = run_headless(call(1, "notes_db_open", args + "}"), data.str());
  EXPECT_EQ(run.out, "{\"id\":1,\"ok\":null}\n");
  EXPECT_EQ(count_notes(nb.str() + "/notes.db"), 3);
  // A later generation is whole and holds every note.
  run = run_headless(call(1, "notes_db_snapshot_create", args + "}"), data.str());
  ASSERT_NE(run.out.find("\"fileName\":\""), std::string::npos) << run.out;
  std::string name = run.out.substr(run.out.find("\"fileName\":\"") + 12);
  name = name.substr(0, name.find('"'));
  EXPECT_EQ(count_notes(nb.str() + "/.snapshots/" + name), 3);
}

TEST(Snapshots, SameStampCollidesAndNothingHalfWritten) {
  TempDir nb;
  write_file(nb / ".notebookinfo", "{}");
  db::NoteDbPool pool;
  keys::NotebookKeyIndex index;
  OpenRequest req{nb.str(), {}, {}, {}, &pool, &index, nullptr, false, false, true};
  ASSERT_TRUE(open_notebook_db(req).ok());
  (*pool.pool->lock())->clear();
  auto first = create_snapshot_generation(nb.str(), "20250102T030405", false);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(create_snapshot_generation(nb.str(), "20250102T030405", false).status().message(), "snapshot_exists");
  for (auto& e : std::filesystem::directory_iterator(nb / ".snapshots"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  EXPECT_EQ(create_snapshot_generation((nb / "nope").string(), "20250102T030405", false).status().message(),
            "snapshot_source_missing");
}

// A log left beside a notes.db that was then replaced (a sync client's copy) is kept in a
// walkeep generation and removed, never applied to the new body.
TEST(WalSafety, LogOfAnotherBodyIsSetAsideAtOpen) {
  TempDir nb, other;
  write_file(nb / ".notebookinfo", "{}");
  write_file(other / ".notebookinfo", "{}");
  db::NoteDbPool pool;
  keys::NotebookKeyIndex index;
  OpenRequest req{nb.str(), {}, {}, {}, &pool, &index, nullptr, false, false, true};
  ASSERT_TRUE(open_notebook_db(req).ok());
  OpenRequest other_req{other.str(), {}, {}, {}, &pool, &index, nullptr, false, false, true};
  ASSERT_TRUE(open_notebook_db(other_req).ok());
  auto entries = std::move(**pool.pool->lock());
  for (auto& [k, e] : entries) close_pool_entry_no_checkpoint(*e);
  add_notes(other.str(), 1);
  // Frames in nb's log, then the log is kept (no checkpoint at close) and the base recorded.
  {
    auto conn = db::Connection::open(nb.str() + "/notes.db", 0x2);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->set_no_checkpoint_on_close(true).ok());
    ASSERT_TRUE(conn->exec("INSERT INTO notes(id, created_at, updated_at) VALUES('mine', 1, 1)").ok());
  }
  ASSERT_TRUE(std::filesystem::exists(nb / "notes.db-wal"));
  auto body = db::file_identity(nb.str() + "/notes.db");
  ASSERT_TRUE(body.has_value());
  QM_SKIP_UNLESS(db::write_wal_base(nb.str(), *body), "no user attributes on this volume");
  // The body is replaced by another computer's copy; the old log stays.
  std::filesystem::copy_file(other / "notes.db", nb / "incoming.db");
  std::filesystem::rename(nb / "incoming.db", nb / "notes.db");
  ASSERT_TRUE(db::wal_base_detached(nb.str()));
  // While the log cannot be kept (its walkeep name of this second is taken) it stays where
  // it is, and the open is refused rather than replaying it into the other body.
  os::ManualClock clock(1735787045LL * 1000000000LL);  // 2025-01-02 03:04:05 UTC
  os::set_clock(&clock);
  std::filesystem::create_directories(nb / ".snapshots");
  write_file(nb / ".snapshots/walkeep-20250102T030405.db", "taken");
  EXPECT_EQ(open_notebook_db(req).status().message(), "notes_db_body_unverified");
  EXPECT_TRUE(db::wal_base_detached(nb.str()));
  EXPECT_TRUE((*pool.pool->lock())->empty());
  clock.advance(std::chrono::seconds(1));
  auto opened = open_notebook_db(req);
  os::set_clock(nullptr);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  (*pool.pool->lock())->clear();
  bool kept = false;
  for (auto& e : std::filesystem::directory_iterator(nb / ".snapshots"))
    kept = kept || (e.path().filename().string().starts_with("walkeep-") && e.path().string().ends_with(".db-wal"));
  EXPECT_TRUE(kept);
  EXPECT_EQ(count_notes(nb.str() + "/notes.db"), 1);  // the other body's note only
}

TEST(Restore, NamesAndPermit) {
  EXPECT_TRUE(is_snapshot_filename("notes-20240131T235959.db"));
  EXPECT_TRUE(is_snapshot_filename("localsnap-20240131T235959.db"));
  for (const char* bad : {"notes-20240131t235959.db", "notes-20240131T235959.DB", "notes-2024013T1235959.db",
                          "localsnap-20240131T235959", "walkeep-20240131T235959.db", "../notes-20240131T235959.db"})
    EXPECT_FALSE(is_snapshot_filename(bad)) << bad;
  db::LeaseEntry lease;
  lease.token = 7;
  lease.check_state = 0;
  EXPECT_EQ(restore_permit(nullptr, "7", false), "restore_not_permitted: no_lease");
  EXPECT_EQ(restore_permit(&lease, "07", false), "restore_not_permitted: token");
  EXPECT_EQ(restore_permit(&lease, "+7", false), "restore_not_permitted: token");
  EXPECT_EQ(restore_permit(&lease, "7", true), "restore_not_permitted: pool_open");
  EXPECT_EQ(restore_permit(&lease, "7", false), std::nullopt);
  lease.check_state = 1;
  EXPECT_EQ(restore_permit(&lease, "7", false), "restore_not_permitted: entry_unchecked");
  lease.kind = db::LeaseKind::kPreserve;
  EXPECT_EQ(restore_permit(&lease, "7", false), "restore_not_permitted: not_recovery");
}

// A restore cut at any step (an injected failure) leaves the old database or, once the
// next open has completed it, the restored one; never a mix and never a lost log.
TEST(Restore, InterruptedRestoreLeavesAWholeDatabase) {
  struct Case {
    const char* point;
    std::set<std::string> after_open;
  } cases[] = {{"restore.after_copy", kOldSet},
               {"restore.after_journal", kRestoredSet},
               {"restore.before_rename", kRestoredSet},
               {"restore.before_wal_rename", kRestoredSet}};
  for (const auto& c : cases) {
    TempDir nb;
    const std::string snapshot = prepare_restore_case(nb.str());
    ASSERT_EQ(note_ids(nb.str() + "/notes.db"), kOldSet);
    os::arm_fault(c.point, os::FaultAction::kFail);
    EXPECT_FALSE(restore_snapshot_file(nb.str(), snapshot).ok()) << c.point;
    os::disarm_all_faults();
    ASSERT_TRUE(finish_interrupted_restore(nb.str()).ok()) << c.point;  // what every open runs first
    EXPECT_EQ(note_ids(nb.str() + "/notes.db"), c.after_open) << c.point;
    for (const char* leftover : {"notes.db.restore-journal", "notes.db.restore.tmp", "notes.db-wal.restore.tmp"})
      EXPECT_FALSE(std::filesystem::exists(nb / leftover)) << c.point << " " << leftover;
  }
  TempDir nb;
  const std::string snapshot = prepare_restore_case(nb.str());
  ASSERT_TRUE(restore_snapshot_file(nb.str(), snapshot).ok());
  EXPECT_EQ(note_ids(nb.str() + "/notes.db"), kRestoredSet);
  EXPECT_EQ(restore_snapshot_file(nb.str(), "notes-20250102T030406.db").message(), "snapshot_source_invalid");
  EXPECT_EQ(note_ids(nb.str() + "/notes.db"), kRestoredSet);
}

// A snapshot that cannot be opened, or whose log cannot be copied even on the second try,
// is refused before the live database is touched.
TEST(Restore, UnreadableSourceOrLogLeavesTheLiveDatabase) {
  struct Case {
    const char* point;
    const char* answer_prefix;
  } cases[] = {{"restore.open_source", "snapshot_source_open_failed: "},
               {"restore.wal_copy", "restore_wal_copy_failed: "}};
  for (const auto& c : cases) {
    TempDir nb;
    const std::string snapshot = prepare_restore_case(nb.str());
    os::arm_fault(c.point, os::FaultAction::kFail);
    const Status s = restore_snapshot_file(nb.str(), snapshot);
    os::disarm_all_faults();
    EXPECT_TRUE(s.message().starts_with(c.answer_prefix)) << c.point << ": " << s.message();
    EXPECT_EQ(note_ids(nb.str() + "/notes.db"), kOldSet) << c.point;
    for (const char* leftover : {"notes.db.restore-journal", "notes.db.restore.tmp", "notes.db-wal.restore.tmp"})
      EXPECT_FALSE(std::filesystem::exists(nb / leftover)) << c.point << " " << leftover;
  }
}

// Pruning keeps the 5 newest generations this computer may delete: marked ones in normal
// mode (a synced, unmarked generation is not ours to delete), every one in compat mode;
// walkeep generations never. Stale temporaries and orphaned companions go too.
TEST(Snapshots, PruningKeepsTheFiveNewestDeletableGenerations) {
  TempDir dir;
  auto put = [&](const std::string& name, bool marked) {
    write_file(dir / name, "x");
    if (marked) db::mark_dropbox_ignored(dir.str() + "/" + name);
  };
  put("probe", true);
  QM_SKIP_UNLESS(db::is_dropbox_ignored(dir.str() + "/probe"), "no user attributes on this volume");
  std::filesystem::remove(dir / "probe");
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "localsnap-2025010" + std::to_string(i) + "T000000.db";
    put(name, true);
    put(name + "-wal", true);
  }
  put("notes-20250103T000000.db", true);   // same stamp as a localsnap-: counts as the older
  put("notes-20250101T000000.db", false);  // synced from another computer
  put("walkeep-20240101T000000.db", true);
  put("notes-20250109T000000.db.tmp", true);
  put("localsnap-20240101T000000.db-wal", true);  // its generation is gone
  put("notes-20250109T000000.db-shm", true);
  prune_snapshot_generations(dir.str(), SnapshotMode::kNormal);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  std::set<std::string> expected = {"notes-20250101T000000.db", "walkeep-20240101T000000.db"};
  for (int i = 3; i <= 7; ++i) {
    expected.insert("localsnap-2025010" + std::to_string(i) + "T000000.db");
    expected.insert("localsnap-2025010" + std::to_string(i) + "T000000.db-wal");
  }
  EXPECT_EQ(left, expected);
  // Without named streams nothing can be marked, so every generation counts.
  prune_snapshot_generations(dir.str(), SnapshotMode::kCompat);
  EXPECT_FALSE(std::filesystem::exists(dir / "notes-20250101T000000.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "localsnap-20250103T000000.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "walkeep-20240101T000000.db"));
}

// The notebook folder is renamed only to a new name beside it: never through a link out
// of its parent (either end), never over an existing folder, never a folder that is not a
// notebook's, and a taken name is answered at once.
TEST(Headless, CloseAndRenameStaysInTheParentFolder) {
  TempDir data, parent, elsewhere;
  std::filesystem::create_directories(parent / "nb");
  write_file(parent / "nb/.notebookinfo", "{}");
  std::filesystem::create_directories(parent / "taken");
  std::filesystem::create_directories(elsewhere / "sub");
  std::filesystem::create_directory_symlink(elsewhere / "sub", parent / "link");
  const std::string from = (parent / "nb").string();
  auto rename_call = [&](int id, const std::string& to) {
    return call(id, "notes_db_close_and_rename", "{\"notebookPath\":\"" + from + "\",\"destPath\":\"" + to + "\"}");
  };
  const std::string same_folder_only = "the destination must be a new name in the same folder";
  HeadlessSession session(QUILLMAR_BINARY, data.str());
  for (const std::string& to : {(parent / "link/../out").string(), std::string("renamed"), from + "/inner"}) {
    EXPECT_NE(session.call(rename_call(1, to)).find(same_folder_only), std::string::npos) << to;
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "out"));
  // Sources that are not a notebook folder of this parent: through the link and "..", the
  // real parent is elsewhere; a plain folder and a link to a notebook are no notebook folders.
  std::filesystem::create_directories(elsewhere / "nb2");
  write_file(elsewhere / "nb2/.notebookinfo", "{}");
  std::filesystem::create_directories(parent / "plain");
  std::filesystem::create_directory_symlink(parent / "nb", parent / "nblink");
  struct SourceCase {
    std::string from;
    const char* why;
  } sources[] = {{(parent / "link/../nb2").string(), same_folder_only.c_str()},
                 {(parent / "plain").string(), "the source is not a notebook folder"},
                 {(parent / "nblink").string(), "the source is not a notebook folder"}};
  for (const auto& c : sources) {
    const std::string reply = session.call(
        call(1, "notes_db_close_and_rename",
             "{\"notebookPath\":\"" + c.from + "\",\"destPath\":\"" + (parent / "moved").string() + "\"}"));
    EXPECT_NE(reply.find(c.why), std::string::npos) << c.from << reply;
  }
  EXPECT_FALSE(std::filesystem::exists(parent / "moved"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "nb2/.notebookinfo"));
  EXPECT_TRUE(std::filesystem::is_directory(parent / "plain"));
  EXPECT_TRUE(std::filesystem::is_symlink(parent / "nblink"));
  const std::string taken = session.call(rename_call(2, (parent / "taken").string()));
  EXPECT_TRUE(taken.starts_with("{\"id\":2,\"err\":\"failed to rename '")) << taken;
  EXPECT_TRUE(std::filesystem::exists(parent / "nb/.notebookinfo"));
  EXPECT_EQ(session.call(rename_call(3, (parent / "renamed").string())), "{\"id\":3,\"ok\":null}\n");
  EXPECT_TRUE(std::filesystem::exists(parent / "renamed/.notebookinfo"));
  EXPECT_EQ(session.finish(), 0);
}

// The program killed at each step of a restore inside a recovery session: the next start
// opens the notebook with every note of the old set or of the restored one.
TEST(Headless, CrashInsideARestoreLeavesEveryNote) {
  struct Case {
    const char* point;
    const std::set<std::string>* expected;
  } cases[] = {{"restore.after_copy", &kOldSet},
               {"restore.after_journal", &kRestoredSet},
               {"restore.before_rename", &kRestoredSet},
               {"restore.before_wal_rename", &kRestoredSet},
               {"none", &kRestoredSet}};
  for (const auto& c : cases) {
    TempDir data, nb;
    const std::string snapshot = prepare_restore_case(nb.str());
    const std::string args = "{\"notebookPath\":\"" + nb.str() + "\"";
    {
      HeadlessSession session(QUILLMAR_BINARY, data.str(), std::string(c.point) + "=crash");
      // Lease tokens are random: take the one this session was given.
      const std::string begun = session.call(call(1, "notes_db_begin_recovery", args + "}"));
      const std::string prefix = "{\"id\":1,\"ok\":\"";
      ASSERT_EQ(begun.rfind(prefix, 0), 0u) << c.point << begun;
      const std::string token = begun.substr(prefix.size(), begun.find('"', prefix.size()) - prefix.size());
      ASSERT_EQ(begun, prefix + token + "\"}\n") << c.point;
      EXPECT_EQ(session.call(call(2, "notes_db_probe_recovery_body",
                                  args + ",\"recoveryToken\":\"" + token +
                                      "\",\"targetName\":\"notes.db\",\"encrypted\":false,"
                                      "\"allowKeyCheckOverride\":false}")),
                "{\"id\":2,\"ok\":{\"kind\":\"not-encrypted\",\"pages\":null,\"reason\":null}}\n");
      std::string restored =
          session.call(call(3, "notes_db_restore_snapshot_file",
                            args + ",\"recoveryToken\":\"" + token + "\",\"snapshotFilename\":\"" + snapshot + "\"}"));
      if (std::string(c.point) == "none") {
        EXPECT_EQ(restored, "{\"id\":3,\"ok\":null}\n");
        EXPECT_EQ(session.finish(), 0);
      } else {
        EXPECT_EQ(restored, "") << c.point;
        EXPECT_EQ(session.finish(), 86) << c.point;
      }
    }
    auto run = run_headless(call(1, "notes_db_open", args + "}"), data.str());
    EXPECT_EQ(run.out, "{\"id\":1,\"ok\":null}\n") << c.point;
    EXPECT_EQ(note_ids(nb.str() + "/notes.db"), *c.expected) << c.point;
    EXPECT_FALSE(std::filesystem::exists(nb / "notes.db.restore-journal")) << c.point;
  }
}

}  // namespace
}  // namespace quillmar::lifecycle
