// The notes.db watcher on real inotify and the real stamp registry, with the debounce
// driven by a manual clock; and the watch slot's rules for starting and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "quillmar/db/checkpoint.h"
#include "quillmar/folders/folder_watcher.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/testsupport/temp_dir.h"
#include "unprivileged.h"

namespace quillmar::folders {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Replaces the process-wide clock for as long as the object lives. Time then moves only when a
// test advances it.
struct ManualProcessClock {
  os::ManualClock clock;
  ManualProcessClock() { os::set_clock(&clock); }
  ~ManualProcessClock() { os::set_clock(nullptr); }
};

// A notebook folder under watch; `settle` returns the events of everything done before it.
struct WatchedNotebook : ::testing::Test {
  // First among the members, so the manual clock is in place before the watch is created and is
  // removed only after the watch is gone.
  ManualProcessClock manual;
  TempDir dir;
  fs::path nb = dir / "nb";
  // Guards `emitted` and `handled`, which the watch callback fills while settle reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> emitted;  // payloads
  std::vector<std::string> handled;  // every path of every batch
  // Declared after the mutex, the condition variable and the lists its callback uses, so it is
  // destroyed before them.
  std::unique_ptr<os::FolderWatch> watch;
  int sentinels = 0;

  void SetUp() override {
    fs::create_directories(nb);
    write_file(nb / "notes.db", "first");
    // The callback holds a share of the context, which therefore lives as long as the callback
    // does.
    auto ctx = std::make_shared<WatchContext>();
    ctx->emit = [this](const records::Event& e) {
      std::lock_guard l(mu);
      EXPECT_EQ(e.name, "external-notes-db-changed");
      emitted.push_back(e.payload_json);
    };
    ctx->dir_path = nb.string();
    // Stamps are looked up by canonical path. The self-write guard in the tests below has to use
    // the same form to match.
    ctx->key = fs::canonical(nb).string();
    ctx->notebook_id = "nb-1";
    // Records notes.db as it is now, before watching starts, so the existing file is not taken for
    // a change.
    db::stamp_watch_start(ctx->key);
    auto w = os::FolderWatch::create(
        kNotesDbDebounce,
        [this, ctx](const os::WatchBatch& b) {
          // Events are sent before the paths are recorded. Once settle finds its sentinel in
          // `handled`, the events of that batch are already in `emitted`.
          on_notebook_dir_events(*ctx, b);
          // Locked only now, because `emit` takes the same mutex during the call above and the
          // mutex cannot be locked twice by one thread.
          std::lock_guard l(mu);
          handled.insert(handled.end(), b.paths.begin(), b.paths.end());
          cv.notify_all();
        },
        5ms);
    ASSERT_TRUE(w.ok());
    watch = std::move(w).value();
    ASSERT_TRUE(watch->add_folder(nb.string()).ok());
  }

  // Notifications arrive in order, so once a new sentinel's batch is handled every
  // earlier path, quiet at least as long, has been handled too.
  std::vector<std::string> settle() {
    // A new number each time, so a sentinel handled in an earlier round cannot end this wait.
    const std::string sentinel = (nb / ("sentinel" + std::to_string(++sentinels))).string();
    write_file(sentinel, "");
    std::unique_lock l(mu);
    // At most 1000 rounds of about 10 ms, so a lost notification fails the test after some ten
    // seconds instead of hanging it.
    for (int round = 0; std::find(handled.begin(), handled.end(), sentinel) == handled.end(); ++round) {
      if (round == 1000) {
        ADD_FAILURE() << "the sentinel was never handled";
        break;
      }
      // Advanced in every round and not just once, since the sentinel's notification may arrive
      // only after an earlier advance.
      manual.clock.advance(2100ms);
      // The wait releases the mutex, which lets the callback record its batch.
      cv.wait_for(l, 10ms);
    }
    // Hands over the events and leaves the list empty, so the next call returns only what is new.
    return std::exchange(emitted, {});
  }
};

const std::vector<std::string> kOne = {R"({"notebookId":"nb-1"})"};

TEST_F(WatchedNotebook, ReplacementsDeletionsAndOwnWrites) {
  // Nothing has changed since the stamp, so the start of the watch is silent.
  EXPECT_TRUE(settle().empty());
  // The new content is written under another name and then renamed over notes.db. The whole
  // replacement must give exactly one event, and the file `incoming` none of its own.
  write_file(nb / "incoming", "replaced by a sync client");
  fs::rename(nb / "incoming", nb / "notes.db");
  EXPECT_EQ(settle(), kOne);

  // Neighbouring files, including the log beside the database and a name that differs only in
  // case, must not be reported.
  write_file(nb / "notes.db-wal", "log");
  write_file(nb / "NOTES.DB", "another file on Linux");
  write_file(nb / ".notebookinfo", "{}");
  EXPECT_TRUE(settle().empty());

  fs::remove(nb / "notes.db");
  EXPECT_EQ(settle(), kOne);
  write_file(nb / "notes.db", "back");
  EXPECT_EQ(settle(), kOne);  // nothing was seen before

  {
    // The guard covers just this write and ends with the block, before settle lets the watcher
    // look at the file. The write is still recognised as our own.
    db::NotesDbSelfWriteGuard own(fs::canonical(nb).string());
    write_file(nb / "notes.db", "checkpointed by us");
  }
  EXPECT_TRUE(settle().empty());
  // The exemption does not outlast the guard: the next change made without one is reported again.
  write_file(nb / "notes.db", "written by someone else");
  EXPECT_EQ(settle(), kOne);
}

TEST(WatchSlot, StartReplaceKeepAndStop) {
  TempDir dir;
  for (const char* d : {"a", "b", "c"}) fs::create_directories(dir / d);
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  auto emit = [](const records::Event&) {};
  ActiveWatcher active;
  // The lock is held only inside this helper and released on return, so the calls that follow can
  // take it.
  auto watched = [&]() -> std::string {
    auto slot = active.watcher.lock();
    return **slot ? (**slot)->notebook_id() : "(none)";
  };
  // Stopping with an empty slot is not an error.
  EXPECT_TRUE(stop_notebook_watch(active).ok());
  EXPECT_TRUE(start_notebook_watch(emit, active, "A", a).ok());
  EXPECT_EQ(watched(), "A");
  // The same id with another folder changes nothing and takes no stamp.
  EXPECT_TRUE(start_notebook_watch(emit, active, "A", c).ok());
  EXPECT_FALSE(db::peek_stamp_entry(fs::canonical(c).string()).has_value());
  const std::string missing = (dir / "missing").string(), file = (dir / "a" / "f").string();
  write_file(file, "");
  // A missing folder and a plain file get the same answer, and both are refused before the running
  // watch is touched, so A stays active.
  EXPECT_EQ(start_notebook_watch(emit, active, "B", missing).message(), "監視対象フォルダが存在しません: " + missing);
  EXPECT_EQ(start_notebook_watch(emit, active, "B", file).message(), "監視対象フォルダが存在しません: " + file);
  EXPECT_EQ(watched(), "A");
  // Another id with a valid folder replaces the current watch without a stop in between.
  EXPECT_TRUE(start_notebook_watch(emit, active, "B", b).ok());
  EXPECT_EQ(watched(), "B");
  EXPECT_TRUE(stop_notebook_watch(active).ok());
  EXPECT_EQ(watched(), "(none)");

  NotesDbWriteMarker marker;
  ManualProcessClock manual;
  manual.clock.advance(5000ms);
  EXPECT_TRUE(mark_notes_db_written(marker).ok());
  // The marker takes its time from the process clock, which was just advanced by 5000 ms.
  EXPECT_EQ(**marker.last_write_mono_ms.lock(), 5000);
  // Read before this point, because a poisoned lock fails on every later use. The slot is poisoned
  // last for the same reason.
  marker.last_write_mono_ms.poison();
  EXPECT_EQ(mark_notes_db_written(marker).message(), "mutex poisoned: NotesDbWriteMarker");
  active.watcher.poison();
  EXPECT_EQ(start_notebook_watch(emit, active, "A", a).message(), "mutex poisoned: ActiveWatcher");
  EXPECT_EQ(stop_notebook_watch(active).message(), "mutex poisoned: ActiveWatcher");
}

TEST(WatchSlot, AFolderThatCannotBeWatchedLeavesTheSlotEmpty) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "locked");
  Unreadable guard({dir / "locked"});
  // The body puts the error text and the state of the slot into one string, so the single
  // comparison at the end checks both.
  std::string out = where_permissions_hold(dir.path(), [&] {
    ActiveWatcher active;
    auto emit = [](const records::Event&) {};
    if (!start_notebook_watch(emit, active, "A", (dir / "a").string()).ok()) return std::string("A failed");
    // A is being watched when this fails. Unlike a missing folder, which keeps the old watch, a
    // failure to start watching leaves the slot empty.
    std::string err = start_notebook_watch(emit, active, "B", (dir / "locked").string()).message();
    auto slot = active.watcher.lock();
    return err + (**slot ? " (still watching)" : " (empty)");
  });
  EXPECT_EQ(out, "監視開始エラー: " + os::error_text(EACCES) + " (empty)");
}

}  // namespace
}  // namespace quillmar::folders
