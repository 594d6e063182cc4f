// The content-and-cache update: which cache paths are accepted, the guard, and the time
// chosen when the cache file cannot be replaced. Real files beside a keyed notes.db.
#include "quillmar/notes/write_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"
#include "write_book.h"

namespace quillmar::notes {
namespace {

namespace fs = std::filesystem;
using testing::WriteBook;

// Starts with one note row, a, whose updated_at of 1000 equals the default expectation in
// update(), so a plain update(cache()) passes the guard. Tests that need a refusal change one
// condition at a time from this state.
struct CacheBook : WriteBook {
  CacheBook() {
    fs::create_directories(folder());
    // Folder b has no row in notes. It lets a test name an existing folder that is not a's, or ask
    // for a note that is absent, without stopping at the missing-folder error.
    fs::create_directories(path + "/shard_0001/b");
    exec("INSERT INTO notes(id, content, created_at, updated_at) VALUES('a','<p>old</p>',1,1000)");
    quillmar::testing::write_file(cache(), "old cache");
  }
  std::string folder() const { return path + "/shard_0001/a"; }
  std::string cache() const { return folder() + "/.content_cache"; }
  // The strings go through json::dump, so quotes or backslashes in a path or content stay valid
  // JSON. The cache text is fixed as "new cache", which the tests tell apart from the "old cache"
  // on disk.
  std::string update(const std::string& cache_path, std::int64_t expected = 1000,
                     const std::string& content = "<p>new</p>", const std::string& note = "a") {
    return call("notes_db_update_content_and_cache_if_unchanged",
                "\"noteId\":" + json::dump(Json(note)) + ",\"content\":" + json::dump(Json(content)) +
                    ",\"expectedUpdatedAt\":" + std::to_string(expected) +
                    ",\"cachePath\":" + json::dump(Json(cache_path)) + ",\"cacheText\":\"new cache\"");
  }
  // Names in the note folder other than the cache file: a temporary file left behind shows here.
  int leftovers() const {
    int n = 0;
    // Walks the whole notebook tree, so a stray file in another note's folder counts too. The
    // iterator does not follow directory links by default, so links made by a test are not
    // entered.
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
    }
    return n;
  }
  // In SQL, joining NULL to text gives NULL, so the "<p>old</p>||1000" the tests expect also shows
  // that an unset preview is stored as an empty string.
  std::string row() { return text("SELECT content||'|'||preview||'|'||updated_at FROM notes WHERE id='a'"); }
};

// Builds the expected reply through the same record type and serializer, so a comparison covers
// all four fields and their order in the text.
std::string record(const char* result, std::int64_t at, bool future, bool removed) {
  return json::to_text(records::ContentAndCacheUpdateResult{result, at, future, removed});
}

// Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The value
// must not be negative, because the remainder would then be an invalid nanosecond count. A failed
// assertion here returns from this helper, not from the calling test.
void set_mtime_ms(const std::string& file, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(NoteCacheWrites, OnlyTheNotesOwnCacheFileIsAccepted) {
  quillmar::testing::TempDir elsewhere;
  // The outside tree has the same shard and note folders as the notebook, so a refusal comes from
  // where it lies, not from a missing folder.
  fs::create_directories(elsewhere.str() + "/shard_0001/a");
  struct Case {
    const char* what;
    std::string cache_path;
    std::string note;
    std::string reply;
  };
  CacheBook nb;
  // These two folders exist so that the wrongly placed paths fail on their shape and not as
  // missing folders.
  fs::create_directories(nb.path + "/shard_1/a");
  fs::create_directories(nb.path + "/a");
  fs::create_symlink(elsewhere.str() + "/shard_0001/a", nb.path + "/shard_0001/linked");
  fs::create_symlink(nb.folder(), nb.path + "/shard_0001/alias");
  // In the dot-dot case the three steps climb from a to shard_0001, to the notebook, to its
  // parent, then go down into the other temporary folder. That relies on the two being siblings;
  // otherwise the folder would not be found and the error would differ.
  const Case cases[] = {
      {"name without the dot", nb.folder() + "/content_cache", "a", "err:note_cache_invalid_name"},
      {"another suffix", nb.folder() + "/.content_cache.bak", "a", "err:note_cache_invalid_name"},
      {"letter case", nb.folder() + "/.Content_cache", "a", "err:note_cache_invalid_name"},
      {"a trailing separator names the folder", nb.folder() + "/", "a", "err:note_cache_invalid_name"},
      {"no file name", nb.folder() + "/..", "a", "err:note_cache_invalid_path"},
      {"missing folder", nb.path + "/shard_0001/zz/.content_cache", "zz", "err:note_cache_folder_missing"},
      {"another note's folder", nb.path + "/shard_0001/b/.content_cache", "a", "err:note_cache_invalid_path"},
      {"outside the notebook", elsewhere.str() + "/shard_0001/a/.content_cache", "a", "err:note_cache_invalid_path"},
      {"a link leading outside", nb.path + "/shard_0001/linked/.content_cache", "linked",
       "err:note_cache_invalid_path"},
      {"not a shard folder", nb.path + "/shard_1/a/.content_cache", "a", "err:note_cache_invalid_path"},
      {"directly in the notebook", nb.path + "/a/.content_cache", "a", "err:note_cache_invalid_path"},
      {"note id that is not a plain name", nb.path + "/shard_0001/a/.content_cache", "../shard_0001/a",
       "err:note_cache_invalid_path"},
      {"relative path", "shard_0001/a/.content_cache", "a", "err:note_cache_folder_missing"},
      {"dot-dot escaping the notebook",
       nb.folder() + "/../../../" + fs::path(elsewhere.str()).filename().string() + "/shard_0001/a/.content_cache", "a",
       "err:note_cache_invalid_path"},
  };
  // One notebook serves all the cases, which works because each refusal must leave the row and
  // cache as they were; the checks below confirm that before the next case runs.
  for (const auto& c : cases) {
    EXPECT_EQ(nb.update(c.cache_path, 1000, "<p>new</p>", c.note), c.reply) << c.what;
    EXPECT_EQ(nb.row(), "<p>old</p>||1000") << c.what;
    EXPECT_EQ(quillmar::testing::read_file(nb.cache()), "old cache") << c.what;
    EXPECT_EQ(nb.leftovers(), 0) << c.what;
  }
  EXPECT_FALSE(fs::exists(elsewhere.str() + "/shard_0001/a/.content_cache"));
  // Empty content is skipped before the path is looked at.
  EXPECT_EQ(nb.update("/nowhere/x", 1000, ""), record("skipped", 0, false, false));
  // The note's folder reached through a link inside the notebook is still the note's folder.
  EXPECT_EQ(nb.update(nb.path + "/shard_0001/alias/.content_cache.enc", 1000, "<p>n</p>", "a").find("\"written\""),
            10u);
  EXPECT_TRUE(fs::exists(nb.folder() + "/.content_cache.enc"));
}

TEST(NoteCacheWrites, WrittenTakesTheCacheFileTime) {
  CacheBook nb;
  std::string reply = nb.update(nb.cache());
  Json j = Json::parse(reply);
  ASSERT_EQ(j["result"], "written") << reply;
  // Read after the update, because the time in the reply and in the row must be the one the
  // replaced file really carries. The two stay equal to the millisecond.
  auto mtime = file_mtime_ms(nb.cache());
  ASSERT_TRUE(mtime.ok());
  EXPECT_EQ(reply, record("written", *mtime, false, false));
  // The preview "new" is the content with its tags removed, so the update refreshes that column as
  // well.
  EXPECT_EQ(nb.row(), "<p>new</p>|new|" + std::to_string(*mtime));
  EXPECT_EQ(quillmar::testing::read_file(nb.cache()), "new cache");
  EXPECT_EQ(nb.leftovers(), 0);
  // The old time is gone, so the same expectation no longer matches.
  EXPECT_EQ(nb.update(nb.cache()), record("skipped", 0, false, false));
}

TEST(NoteCacheWrites, GuardAndRefusalsLeaveCacheAndRow) {
  struct Case {
    const char* what;
    std::string setup;
    std::int64_t expected;
    std::string note;
    std::string reply;
  };
  const std::string skipped = record("skipped", 0, false, false);
  // The third case asks for b, which has a folder but no row, so the path is accepted and the
  // refusal comes from the row lookup.
  const Case cases[] = {
      {"stale expectation", "", 999, "a", skipped},
      {"note in the trash", "UPDATE notes SET trashed_at = 5", 1000, "a", skipped},
      {"no such note", "", 1000, "b", skipped},
  };
  for (const auto& c : cases) {
    // A fresh notebook per case, since the setup of one case, such as trashing the note, would
    // otherwise decide the next.
    CacheBook nb;
    if (!c.setup.empty()) nb.exec(c.setup);
    std::string cache = c.note == "a" ? nb.cache() : nb.path + "/shard_0001/b/.content_cache";
    EXPECT_EQ(nb.update(cache, c.expected, "<p>new</p>", c.note), c.reply) << c.what;
    EXPECT_EQ(nb.text("SELECT content||updated_at FROM notes WHERE id='a'"), "<p>old</p>1000") << c.what;
    EXPECT_EQ(quillmar::testing::read_file(nb.cache()), "old cache") << c.what;
    EXPECT_FALSE(fs::exists(nb.path + "/shard_0001/b/.content_cache")) << c.what;
    EXPECT_EQ(nb.leftovers(), 0) << c.what;
  }
  CacheBook nb;
  nb.lease(db::LeaseKind::kPreserve);
  EXPECT_EQ(nb.update(nb.cache()), "err:notes_db_preserving");
  EXPECT_EQ(nb.leftovers(), 0);
  nb.lease(std::nullopt);
  // A notebook folder of the right shape that is not open: the temporary file was written, then removed.
  quillmar::testing::TempDir closed;
  fs::create_directories(closed.str() + "/shard_0001/a");
  std::string closed_cache = closed.str() + "/shard_0001/a/.content_cache";
  // Goes to the base class call with a hand-built notebookPath, because WriteBook::call would fill
  // in the path of the open notebook.
  EXPECT_EQ(nb.TestNotebook::call("notes_db_update_content_and_cache_if_unchanged",
                                  "{\"notebookPath\":" + json::dump(Json(closed.str())) +
                                      ",\"noteId\":\"a\",\"content\":\"x\",\"expectedUpdatedAt\":1,\"cachePath\":" +
                                      json::dump(Json(closed_cache)) + ",\"cacheText\":\"t\"}"),
            "err:DB not open");
  // An empty folder rules out both a leftover temporary file and a cache file written for a
  // notebook that could not be updated.
  EXPECT_TRUE(fs::is_empty(closed.str() + "/shard_0001/a"));
  EXPECT_EQ(nb.row(), "<p>old</p>||1000");
}

TEST(NoteCacheWrites, FailedReplacementClampsTheTime) {
  const std::int64_t now = 1700000000000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> old_offset_ms;  // none: no cache file
    std::int64_t updated_at;
    bool future, removed;
  };
  // The expected times follow the old file's time plus 3000 ms, held between now and now + 3000.
  // Dated 10 s ago gives now - 7000, raised to now; 1 s ago gives now + 2000; an hour ahead is cut
  // to now + 3000, and that file is also removed. With no file the time is now.
  const Case cases[] = {
      {"dated 10 s ago", -10000, now, false, false}, {"dated 1 s ago", -1000, now - 1000 + 3000, false, false},
      {"dated now", 0, now + 3000, false, false},    {"dated an hour ahead", 3600000, now + 3000, true, true},
      {"missing", std::nullopt, now, false, false},
  };
  // The clock takes nanoseconds, hence the factor of a million. Fixing it makes the expected times
  // exact, and the file times below are set relative to the same now.
  os::ManualClock clock(now * 1000000);
  os::set_clock(&clock);
  os::arm_fault("note_cache.rename", os::FaultAction::kFail);
  for (const auto& c : cases) {
    CacheBook nb;
    if (c.old_offset_ms) {
      set_mtime_ms(nb.cache(), now + *c.old_offset_ms);
    } else {
      fs::remove(nb.cache());
    }
    EXPECT_EQ(nb.update(nb.cache()), record("cache-failed", c.updated_at, c.future, c.removed)) << c.what;
    // The row takes the new content and preview even though the cache file was not replaced.
    EXPECT_EQ(nb.row(), "<p>new</p>|new|" + std::to_string(c.updated_at)) << c.what;
    // Tests whether an offset is present, not its value, so the "dated now" case with offset 0
    // still expects its file to remain.
    EXPECT_EQ(fs::exists(nb.cache()), c.old_offset_ms && !c.removed) << c.what;
    EXPECT_EQ(nb.leftovers(), 0) << c.what;
  }
  os::disarm_all_faults();
  // The clock is a local object, so the pointer to it must be dropped before the test returns.
  os::set_clock(nullptr);
}

TEST(NoteCacheWrites, RefusedRenameIsRetriedThenGivenUp) {
  CacheBook nb;
  // Armed without a count, so the retries meet the same failure and the update ends as
  // cache-failed.
  os::arm_fault("note_cache.rename_busy", os::FaultAction::kFail);
  std::string reply = nb.update(nb.cache());
  os::disarm_all_faults();
  // Compares the result word alone, because this test runs on the real clock and the chosen time
  // is not known beforehand.
  EXPECT_EQ(Json::parse(reply)["result"], "cache-failed") << reply;
  EXPECT_EQ(quillmar::testing::read_file(nb.cache()), "old cache");
  EXPECT_EQ(nb.leftovers(), 0);
  EXPECT_EQ(nb.text("SELECT content FROM notes"), "<p>new</p>");
}

TEST(NoteCacheWrites, OneBusyRenameIsRetriedUnlessRetriesAreSwitchedOff) {
  for (bool skip : {false, true}) {
    quillmar::testing::TempDir dir;
    const std::string from = dir.str() + "/cache.tmp", to = dir.str() + "/.content_cache";
    quillmar::testing::write_file(from, "new");
    quillmar::testing::write_file(to, "old");
    // The last argument limits the fault to one EBUSY: the first rename fails and a second attempt
    // would succeed, so the outcome depends only on whether a retry takes place.
    os::arm_fault_errno("note_cache.rename_busy", EBUSY, 1);
    // The lambda confines the switch to this single call; its destructor runs on return, before
    // the checks and the next round.
    Status st = [&] {
      os::ScopedReplaceSwitch no_retry(os::ReplaceSwitch::SKIP_RENAME_RETRY, skip);
      return atomic_rename_no_copy(from, to);
    }();
    os::disarm_all_faults();
    if (skip) {
      EXPECT_EQ(st.message(),
                "atomic_rename_no_copy_failed: rename できませんでした（コピーには切り替えない・tmp は残す） (tmp=" +
                    from + " → dest=" + to + ", rename エラー: Device or resource busy (os error 16))");
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
    // After a refusal both files must be as they were, the source included, which shows that no
    // copy was made in place of the rename. After success the source name is gone.
    EXPECT_EQ(quillmar::testing::read_file(to), skip ? "old" : "new");
    EXPECT_EQ(fs::exists(from), skip);
  }
}

}  // namespace
}  // namespace quillmar::notes
