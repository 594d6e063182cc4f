// The pool's gates and access patterns, per-notebook locks, checkpoints and close handlers,
// over real SQLCipher files.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

const std::string kPoolKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Opens a fresh set of connections on each call and creates the file if needed. The entry is not
// in a pool until the test inserts it, and a nullopt key gives a plain database.
std::shared_ptr<PoolEntry> open_entry(const std::string& folder, std::optional<std::string> key = kPoolKey) {
  std::optional<crypto::SecretBytes> secret;
  if (key) secret = crypto::SecretBytes::from_text(*key);
  auto e = open_notes_db(
      {folder + "/notes.db", folder + "/notes.db-wal", folder + "/notes.db-shm", std::move(secret), true, nullptr});
  EXPECT_TRUE(e.ok()) << e.status().message();
  return *e;
}

// Goes through the pool's read gate, so a refusal comes back as the status message instead of a
// count.
Result<std::int64_t> count_notes(NoteDbPool& pool, const std::string& path, std::optional<std::string> token = {}) {
  return with_read_connection(pool, path, token,
                              [](Connection& c) { return c.query_int64("SELECT count(*) FROM notes"); });
}

// In these tests a recovery lease admits its own token at check_state 0 and refuses it at 1.
// Preserve leases are let through with the default 2.
LeaseEntry lease(LeaseKind kind, std::uint64_t token, std::uint8_t check_state = 2) {
  LeaseEntry l;
  l.kind = kind;
  l.token = token;
  l.check_state = check_state;
  l.owner_label = "main";
  return l;
}

TEST(LeaseGates, TableOfCases) {
  using K = ReadGateOutcome::Kind;
  LeaseEntry rec_unchecked = lease(LeaseKind::kRecovery, 7, 1);
  LeaseEntry rec_checked = lease(LeaseKind::kRecovery, 7, 0);
  LeaseEntry pres = lease(LeaseKind::kPreserve, 7);
  LeaseEntry pres_held = pres;
  // The slot is empty on purpose: the gate decides by the pointer being set, not by a connection
  // being inside.
  pres_held.held_connection = std::make_shared<ConnectionSlot>();
  struct Case {
    const LeaseEntry* lease;
    std::optional<std::string> token;
    K read;
    std::string read_code;
    bool write;
    std::string write_code;
  };
  // With no lease everything proceeds. Tokens are compared as text, so "007" and " 7" do not match
  // 7. With a held connection even the wrong token "8" may read, but it still may not write.
  const Case cases[] = {
      {nullptr, std::nullopt, K::kProceed, "", true, ""},
      {&rec_unchecked, "7", K::kRefused, kRecoveryEntryUnchecked, false, kRecoveryEntryUnchecked},
      {&rec_checked, "7", K::kProceed, "", true, ""},
      {&rec_checked, std::nullopt, K::kRefused, kRecovering, false, kRecovering},
      {&rec_checked, "007", K::kRefused, kRecovering, false, kRecovering},
      {&rec_checked, " 7", K::kRefused, kRecovering, false, kRecovering},
      {&pres, "7", K::kProceed, "", true, ""},
      {&pres, std::nullopt, K::kRefused, kPreserving, false, kPreserving},
      {&pres_held, "8", K::kHeld, "", false, kPreserving},
  };
  for (const auto& c : cases) {
    auto r = lease_read_gate(c.lease, c.token);
    EXPECT_EQ(r.kind, c.read) << c.token.value_or("-");
    EXPECT_EQ(r.code, c.read_code);
    EXPECT_EQ(lease_permits_write(c.lease, c.token), c.write);
    // The refusal code is asked for only where the write was refused; the other rows leave
    // write_code blank.
    if (!c.write) {
      EXPECT_EQ(lease_refusal_code(c.lease, c.token), c.write_code);
    }
  }
}

TEST(NoteDbPool, ReadsAndWritesThroughTheGates) {
  testing::TempDir dir;
  NoteDbPool pool;
  // Nothing has been inserted yet, so the gates let the read pass and the lookup finds no entry.
  EXPECT_EQ(count_notes(pool, dir.str()).status().message(), "DB not open");
  ASSERT_TRUE(pool_insert_entry(pool, dir.str(), open_entry(dir.str()), std::nullopt).ok());
  auto wrote = with_write_connection(pool, dir.str(), std::nullopt, [](Connection& c) -> Result<int> {
    QM_TRY(c.exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('a', 1, 1)"));
    return 1;
  });
  ASSERT_TRUE(wrote.ok()) << wrote.status().message();
  EXPECT_EQ(*count_notes(pool, dir.str()), 1);

  // Two spellings of one folder reach one entry and one lease.
  std::filesystem::create_directory_symlink(dir.path(), dir.str() + "-link");
  std::string other = dir.str() + "-link/./";
  EXPECT_EQ(*count_notes(pool, other), 1);
  (**pool.lease->lock())[*notebook_key(dir.str())] = lease(LeaseKind::kRecovery, 42, 0);
  // The lease was stored under the key of the plain path, yet it stops a read through the link,
  // because both spellings give the same notebook key.
  EXPECT_EQ(count_notes(pool, other).status().message(), "notes_db_recovering");
  EXPECT_EQ(*count_notes(pool, other, "42"), 1);
  auto refused = with_write_connection(pool, other, std::nullopt, [](Connection&) -> Result<int> { return 0; });
  EXPECT_EQ(refused.status().message(), "notes_db_recovering");
  // The link lies beside the temporary folder, not inside it, so it is removed by hand.
  std::filesystem::remove(dir.str() + "-link");

  // An entry marked closing counts as not open.
  (**pool.lease->lock()).clear();
  (**pool.pool->lock()).begin()->second->closing->store(true);
  // The entry is still in the map; the flag alone hides it from readers.
  EXPECT_EQ(count_notes(pool, dir.str()).status().message(), "DB not open");
}

TEST(NoteDbPool, ReadsSkipBusyAndPoisonedReaders) {
  testing::TempDir dir;
  NoteDbPool pool;
  auto entry = open_entry(dir.str());
  ASSERT_TRUE(pool_insert_entry(pool, dir.str(), entry, std::nullopt).ok());
  entry->readers[0]->poison();
  // More reads than there are readers, so the poisoned one is likely to come up as first choice
  // and has to be passed over.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(count_notes(pool, dir.str()).ok());
  // With reader 1 busy as well, a read waits on its first choice: poisoned reader 0 or 1.
  auto busy = entry->readers[1]->lock();
  entry->next_reader->store(1);  // first choice: reader 1, which is busy
  // Runs on another thread because this one holds reader 1 and would otherwise wait on itself.
  auto waiting = std::async(std::launch::async, [&] { return count_notes(pool, dir.str()); });
  // A timeout here means the read is blocked on reader 1. An immediate error from poisoned reader
  // 0 would make the future ready.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto released = std::move(busy); }
  EXPECT_TRUE(waiting.get().ok());
  entry->next_reader->store(0);  // first choice: poisoned reader 0
  // Reader 1 is held again so the read cannot fall back to it. With reader 0 as first choice the
  // poison error comes back instead of a wait.
  auto busy2 = entry->readers[1]->lock();
  EXPECT_EQ(count_notes(pool, dir.str()).status().message(), kPoisonedLock);
}

TEST(NoteDbPool, PreserveLeaseLendsItsHeldConnection) {
  testing::TempDir dir;
  NoteDbPool pool;
  auto entry = open_entry(dir.str());
  LeaseEntry l = lease(LeaseKind::kPreserve, 5);
  // The lease shares reader 0's slot through the pointer instead of owning a second connection.
  l.held_connection = entry->readers[0];
  (**pool.lease->lock())[*notebook_key(dir.str())] = l;
  EXPECT_EQ(*count_notes(pool, dir.str()), 0);  // no pool entry needed
  (void)l.held_connection->lock().take();
  // Taking the connection through the local copy l also empties the slot seen by the stored lease,
  // since both point to it. The gate still finds a held slot, but with nothing in it the read is
  // refused.
  EXPECT_EQ(count_notes(pool, dir.str()).status().message(), "notes_db_preserving");
}

// Helper readers reach the entry's own file, query-only and keyed, and are refused where a
// reader of the entry would not be lent: under a lease, for an entry closing, and when the
// folder now holds another notes.db.
TEST(NoteDbPool, HelperReadersReachOnlyTheEntrysFile) {
  testing::TempDir dir;
  NoteDbPool pool;
  EXPECT_FALSE(open_helper_reader(pool, dir.str()).has_value());  // nothing open
  ASSERT_TRUE(pool_insert_entry(pool, dir.str(), open_entry(dir.str()), std::nullopt).ok());
  ASSERT_TRUE(with_write_connection(pool, dir.str(), std::nullopt, [](Connection& c) -> Result<int> {
                QM_TRY(c.exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('a', 1, 1)"));
                return 1;
              }).ok());
  {
    auto helper = open_helper_reader(pool, dir.str() + "/./");
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(*helper->query_int64("SELECT count(*) FROM notes"), 1);
    // The helper is query-only, so the delete fails although the row is there.
    EXPECT_FALSE(helper->exec("DELETE FROM notes").ok());
  }

  (**pool.lease->lock())[*notebook_key(dir.str())] = lease(LeaseKind::kRecovery, 42, 0);
  EXPECT_FALSE(open_helper_reader(pool, dir.str()).has_value());
  (**pool.lease->lock()).clear();

  // Another notes.db in the folder: the entry still has the old one open.
  testing::TempDir elsewhere;
  // The returned entry is dropped at once; the call is there to leave a second valid notes.db with
  // the same key.
  open_entry(elsewhere.str());
  // The rename puts a new file under the old name, while the pool's connections stay on the
  // replaced one. A helper opened by path would read a different database from the entry's.
  std::filesystem::rename(elsewhere.str() + "/notes.db", dir.str() + "/notes.db");
  EXPECT_FALSE(open_helper_reader(pool, dir.str()).has_value());

  (**pool.pool->lock()).begin()->second->closing->store(true);
  EXPECT_FALSE(open_helper_reader(pool, dir.str()).has_value());
}

TEST(NotebookLock, FifoAndSharedAcrossSpellings) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "book");
  std::filesystem::create_directory_symlink(dir / "book", dir / "alias");
  // Held through a unique_ptr so that reset() can release the lock at a chosen point.
  auto first = std::make_unique<os::FairMutex::Guard>(acquire_notebook_lock(dir.str() + "/book"));
  // Waiters queue in the order they ask, whatever spelling of the folder they use.
  std::vector<int> order;
  std::vector<os::FairMutex::Guard> held;
  for (int i = 0; i < 4; ++i) {
    // Waiters 0 and 2 come through the symlink, 1 and 3 through "./". Separate locks per spelling
    // would let some of them run at once, and the empty check below would fail.
    acquire_notebook_lock_async(i % 2 == 0 ? dir.str() + "/alias" : dir.str() + "/./book",
                                [&, i](os::FairMutex::Guard g) {
                                  order.push_back(i);
                                  held.push_back(std::move(g));
                                });
  }
  EXPECT_TRUE(order.empty());
  first.reset();
  // Each handler keeps its guard, so the next waiter runs only when that one is dropped.
  EXPECT_EQ(order, (std::vector<int>{0}));
  while (!held.empty() && order.size() < 4) {
    // The guard is moved out before pop_back because releasing it runs the next handler, which
    // pushes into held. It is released at the end of the loop body, when the vector is no longer
    // being changed. Each pass adds one number, from {0} to {0, 1, 2, 3}.
    auto g = std::move(held.back());
    held.pop_back();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // The loop stops with waiter 3's guard still in held. Without this clear the next acquire on
  // this thread would wait forever.
  held.clear();
  // A blocking waiter on another thread gets the lock once it is free.
  auto g = acquire_notebook_lock(dir.str() + "/alias");
  auto other = std::async(std::launch::async, [&] {
    auto g2 = acquire_notebook_lock(dir.str() + "/book");
    return true;
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  { auto drop = std::move(g); }
  EXPECT_TRUE(other.get());
}

TEST(Checkpoint, TruncateEmptiesTheLogAndClosesEverything) {
  testing::TempDir dir;
  auto entry = open_entry(dir.str());
  {
    // The block gives the writer's lock back before checkpoint_truncate needs the writer.
    auto g = entry->writer->lock();
    ASSERT_TRUE(g.connection()->exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('a', 1, 1)").ok());
  }
  EXPECT_GT(wal_nonempty(dir.str()).length, 0u);
  // The epoch is one counter for the whole process, so the test compares it with its earlier value
  // instead of a fixed number.
  auto before = wal_checkpoint_epoch().load();
  // False means no log was left behind; the busy case in the next test returns true.
  EXPECT_FALSE(checkpoint_truncate(*entry, dir.str(), "test"));
  EXPECT_EQ(wal_checkpoint_epoch().load(), before + 1);
  EXPECT_FALSE(entry->writer->lock().connection().has_value());
  EXPECT_FALSE(entry->readers[0]->lock().connection().has_value());
  // SQLite deletes the log when the last connection closes, so its absence also shows that no
  // connection stayed open.
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/notes.db-wal"));
  EXPECT_FALSE(checkpoint_truncate(*entry, dir.str(), "test"));  // empty writer: nothing to do
}

TEST(Checkpoint, BusyReaderLeavesTheLogAndRecordsTheClose) {
  testing::TempDir dir;
  auto entry = open_entry(dir.str(), std::nullopt);
  {
    auto g = entry->writer->lock();
    ASSERT_TRUE(g.connection()->exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('a', 1, 1)").ok());
  }
  // Another connection in the middle of a read pins the log.
  auto other = open_notes_db_reader(dir.str() + "/notes.db", std::nullopt);
  ASSERT_TRUE(other.ok());
  // BEGIN alone takes no snapshot; the SELECT does. The transaction is left open, so the snapshot
  // stays pinned until other is closed.
  ASSERT_TRUE(other->exec("BEGIN; SELECT count(*) FROM notes;").ok());
  {
    auto g = entry->writer->lock();
    // Row 'b' is committed after the reader's snapshot, so the log now holds frames the checkpoint
    // may not move past that reader.
    ASSERT_TRUE(g.connection()->exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('b', 1, 1)").ok());
    // A short busy timeout makes the checkpoint give up after about 10 ms, which keeps the test
    // quick.
    ASSERT_TRUE(g.connection()->exec("PRAGMA busy_timeout = 10").ok());
  }
  EXPECT_TRUE(checkpoint_truncate(*entry, dir.str(), "test"));
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/notes.db-wal"));
  close_notebook_connections(dir.str());
  auto rec = take_close_record(dir.str());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->log_present);
  // The WAL header is stored big-endian, so the high byte of the magic comes first.
  EXPECT_EQ(rec->log_header[0], 0x37);  // WAL magic 0x377f0682 / 0x377f0683
  // Taking the record removes it, so a second call finds nothing.
  EXPECT_FALSE(take_close_record(dir.str()));
}

TEST(WalBase, WrittenForTheLogAndDetectsAnotherBody) {
  testing::TempDir dir;
  auto entry = open_entry(dir.str());
  {
    auto g = entry->writer->lock();
    ASSERT_TRUE(g.connection()->exec("INSERT INTO notes (id, created_at, updated_at) VALUES ('a', 1, 1)").ok());
  }
  auto body = file_identity(dir.str() + "/notes.db");
  ASSERT_TRUE(body);
  // The base is kept in an extended attribute, so a volume without them skips the test instead of
  // failing it.
  QM_SKIP_UNLESS(write_wal_base(dir.str(), *body), "no user extended attributes on this volume");
  EXPECT_FALSE(wal_base_detached(dir.str()));
  // A sync client brings another notes.db: same name, new file.
  std::filesystem::copy_file(dir.str() + "/notes.db", dir.str() + "/other.db");
  std::filesystem::rename(dir.str() + "/other.db", dir.str() + "/notes.db");
  // The copy has the same bytes as the original, so only the file's identity can tell them apart.
  EXPECT_TRUE(wal_base_detached(dir.str()));
}

TEST(WalBase, FileIdTextRoundTripAndShape) {
  FileIdentity id;
  id.volume_serial = 0x1F;
  id.file_id.fill(0xAB);
  std::string text = file_id_text(id);
  std::string ab;
  for (int i = 0; i < 16; ++i) ab += "ab";
  // The serial is padded to 16 hex digits, so 0x1F gives 000000000000001f. A dash and two digits
  // for each of the 16 id bytes follow, 49 characters in all.
  EXPECT_EQ(text, "000000000000001f-" + ab);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_file_id_text(upper), id);
  // Parsing takes either case but is strict about length: a trailing carriage return makes 50
  // characters and a missing first digit 48.
  EXPECT_FALSE(parse_file_id_text(text + "\r"));
  EXPECT_FALSE(parse_file_id_text(text.substr(1)));
}

TEST(KeyEviction, ClosesRevokedEntriesOnceAndDefersLeasedOnes) {
  testing::TempDir a, b, plain;
  NoteDbPool pool;
  ASSERT_TRUE(pool_insert_entry(pool, a.str(), open_entry(a.str()), std::nullopt).ok());
  ASSERT_TRUE(pool_insert_entry(pool, b.str(), open_entry(b.str()), std::nullopt).ok());
  ASSERT_TRUE(pool_insert_entry(pool, plain.str(), open_entry(plain.str(), std::nullopt), std::nullopt).ok());
  (**pool.lease->lock())[*notebook_key(b.str())] = lease(LeaseKind::kRecovery, 9, 0);
  shell::Runtime rt(1, 2);
  // Reads successfully but returns an empty map, meaning that no notebook has a live key any more.
  LiveKeyReader none = [] {
    return Result<std::map<std::string, crypto::SecretBytes>>(std::map<std::string, crypto::SecretBytes>{});
  };
  close_evicted_pool_entries(pool, none, rt);
  close_evicted_pool_entries(pool, none, rt);  // the second cascade schedules nothing more
  // The closes run on the runtime, so it is shut down before the pool map is checked.
  rt.shutdown();
  auto map = pool.pool->lock();
  EXPECT_EQ((*map)->count(*notebook_key(a.str())), 0u);
  // The plain notebook has no key that could be revoked, so it stays open.
  EXPECT_EQ((*map)->count(*notebook_key(plain.str())), 1u);
  EXPECT_EQ((*map)->count(*notebook_key(b.str())), 1u);
  // The leased entry is not closed under its lease holder; the flag puts the close off until the
  // lease is released.
  EXPECT_TRUE((**pool.lease->lock())[*notebook_key(b.str())].close_on_release);
}

}  // namespace
}  // namespace quillmar::db

namespace quillmar::db {
namespace {

TEST(StampRegistry, OwnWritesAreNotReportedButAReplacementIs) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.db", "one");
  record_open_baseline(dir.str());
  stamp_watch_start(dir.str());
  {
    NotesDbSelfWriteGuard a(dir.str());
    NotesDbSelfWriteGuard b(dir.str());
    // The guards nest by counting, so the first one to end does not end the own-write period.
    EXPECT_EQ(peek_stamp_entry(dir.str())->self_writes, 2u);
    testing::write_file(dir / "notes.db", "one, grown");
    EXPECT_FALSE(stamp_watch_event(dir.str()));  // own writes in flight, nothing else
  }
  EXPECT_EQ(peek_stamp_entry(dir.str())->self_writes, 0u);
  // Starting the watch again takes the grown file as the new starting point.
  stamp_watch_start(dir.str());
  // Another notes.db arrives under the same name (new inode) while an own write runs.
  NotesDbSelfWriteGuard c(dir.str());
  testing::write_file(dir / "other.db", "two");
  std::filesystem::rename(dir / "other.db", dir / "notes.db");
  NotesDbSelfWriteGuard d(dir.str());
  // The second guard is taken after the swap, and the change is on record by then. It is reported
  // even though both own-write guards are still alive, so they cannot hide a replaced file.
  EXPECT_TRUE(peek_stamp_entry(dir.str())->changed);
  EXPECT_TRUE(stamp_watch_event(dir.str()));
}

// A watch started before the notebook had a database: the program's own open that makes
// it is not another program's change, a file that appears otherwise is, and so is a later
// write by someone else.
TEST(StampRegistry, TheProgramsOwnCreationIsNotReported) {
  for (bool created : {true, false}) {
    testing::TempDir dir;
    // The watch starts while there is no notes.db, so the file written next is a change unless the
    // baseline claims it.
    stamp_watch_start(dir.str());
    testing::write_file(dir / "notes.db", "made by the open");
    record_open_baseline(dir.str(), created);
    // The same file on disk gives opposite answers: created true makes it the program's own, false
    // leaves it as a change to report.
    EXPECT_EQ(stamp_watch_event(dir.str()), !created) << created;
    // The text is longer than before, so the size differs even if both writes fall within one
    // timestamp tick.
    testing::write_file(dir / "notes.db", "made by the open, then written by someone else");
    EXPECT_TRUE(stamp_watch_event(dir.str())) << created;
  }
}

}  // namespace
}  // namespace quillmar::db

namespace quillmar::db {
namespace {

TEST(KeyEviction, PreserveLeasesLoseHeldConnectionsOnlyWhenTheirNotebookKeyIsGone) {
  testing::TempDir a, b;
  NoteDbPool pool;
  auto ea = open_entry(a.str());
  auto eb = open_entry(b.str());
  LeaseEntry with_id = lease(LeaseKind::kPreserve, 1);
  // The notebook id ties a preserve lease to a key. The second lease has none, so an empty key map
  // does not count against it.
  with_id.preserve_notebook_id = "nb-a";
  with_id.held_connection = ea->readers[0];
  LeaseEntry without_id = lease(LeaseKind::kPreserve, 2);
  without_id.held_connection = eb->readers[0];
  (**pool.lease->lock())[*notebook_key(a.str())] = with_id;
  (**pool.lease->lock())[*notebook_key(b.str())] = without_id;
  shell::Runtime rt(1, 1);
  close_evicted_preserve_leases(
      pool,
      [] { return Result<std::map<std::string, crypto::SecretBytes>>(std::map<std::string, crypto::SecretBytes>{}); },
      rt);
  rt.shutdown();
  auto leases = pool.lease->lock();
  EXPECT_EQ((**leases)[*notebook_key(a.str())].held_connection, nullptr);
  // The test still shares the slot through ea, so this shows the connection itself was closed, not
  // just the lease's pointer dropped.
  EXPECT_FALSE(ea->readers[0]->lock().connection().has_value());  // closed
  EXPECT_NE((**leases)[*notebook_key(b.str())].held_connection, nullptr);
}

TEST(NoteDbPool, RefusedInsertDropsTheNewEntry) {
  testing::TempDir dir;
  NoteDbPool pool;
  (**pool.lease->lock())[*notebook_key(dir.str())] = lease(LeaseKind::kRecovery, 3, 1);
  auto entry = open_entry(dir.str());
  // Watches the entry without keeping it alive. After the move below, the test holds no owning
  // pointer of its own.
  std::weak_ptr<PoolEntry> weak = entry;
  Status s = pool_insert_entry(pool, dir.str(), std::move(entry), "3");
  // The token "3" is the right one, so the refusal comes from check_state 1, not from a mismatch.
  EXPECT_EQ(s.message(), kRecoveryEntryUnchecked);
  // A refused entry must not linger, or its connections would keep the notebook's file open under
  // the lease.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE((**pool.pool->lock()).empty());
}

}  // namespace
}  // namespace quillmar::db
