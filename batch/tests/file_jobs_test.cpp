// The batch file commands on the real program in headless mode, with a key made by the
// program itself, real files, the manual clock and the real fault points.
#include "quillmar/batch/file_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "batch_program.h"
#include "quillmar/platform/clock.h"
#include "quillmar/records/json.h"
#include "quillmar/resources/image_decode.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::batch {
namespace {

namespace fs = std::filesystem;
using namespace quillmar::batch::test_program;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sizes in these tests sit around this boundary because the expected chunk totals follow from it:
// a file counts one chunk for each MiB it starts, and an empty file still counts one.
constexpr std::size_t kMiB = 1 << 20;

// The i / 977 term keeps the pattern from repeating every 256 bytes, which would make all whole
// MiB blocks equal. Byte 0 is 0, while byte 1048576 is 1073 & 0xFF = 49, so chunks that were
// swapped or written twice show up when the decrypted file is compared.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// A job without thumbnail fields; tests that want a thumbnail add thumb_path and thumb_max_size to
// the result. The source's own file name becomes original_name, which is the name later read back
// from the encrypted file's header.
Json encrypt_job(const fs::path& source, const fs::path& dest) {
  return {{"source_path", source.string()},
          {"dest_path", dest.string()},
          {"mime_type", "application/x-test"},
          {"original_name", source.filename().string()}};
}

TEST(BatchEncryptFiles, FilesDecryptToTheirSourcesAndChunksAreCounted) {
  // The expected total is the sum over the files. Sizes 0, 1 and exactly 1 MiB give 1 + 1 + 1 = 3,
  // and a single file of 2 MiB + 1 byte gives 3 as well, since its last byte opens a third chunk.
  struct Case {
    std::vector<std::size_t> sizes;
    std::uint64_t chunks;
  };
  for (const Case& c : {Case{{0, 1, kMiB}, 3}, Case{{2 * kMiB + 1}, 3}}) {
    SCOPED_TRACE(c.sizes.size());
    TempDir dir;
    Program p;
    Json jobs = Json::array();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      write_file(dir / ("src" + std::to_string(i)), bytes(c.sizes[i]));
      jobs.push_back(encrypt_job(dir / ("src" + std::to_string(i)), dir / ("enc" + std::to_string(i))));
    }
    Outcome o = p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", jobs}});
    // The whole reply is compared, so an additional field or a different request id fails here
    // too, not just an error.
    EXPECT_EQ(o.reply, Json({{"id", 2}, {"ok", nullptr}}));
    const Json done = {{"chunks_done", c.chunks}, {"grand_total_chunks", c.chunks}};
    // Only the last event is checked: whatever was sent on the way, the final one must show the
    // chunks done equal to the grand total.
    EXPECT_EQ(last(o.payloads("batch_encrypt_chunk_progress")), done);
    const Json all = {{"completed", c.sizes.size()}, {"total", c.sizes.size()}};
    EXPECT_EQ(last(o.payloads("batch_encrypt_progress")), all);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(p.decrypt(dir / ("enc" + n), dir / ("out" + n)), bytes(c.sizes[i]));
      const Json h = p.header(dir / ("enc" + n));
      EXPECT_EQ(h.value("name", ""), "src" + n);
      EXPECT_EQ(h.value("mime", ""), "application/x-test");
    }
    // The log is taken once, after the last decrypt and header call on this program. The two
    // spaces after "done:" are part of the expected text.
    const std::string err = p.finish();
    EXPECT_THAT(err, HasSubstr("[BATCH-ENC] start: " + (dir / "src0").string() + "\n"));
    EXPECT_THAT(err, HasSubstr("[BATCH-ENC] done:  " + (dir / "src0").string() + "\n"));
  }
}

TEST(BatchEncryptFiles, AMissingSourceFailsOnlyItsOwnJob) {
  TempDir dir;
  Program p;
  write_file(dir / "good", bytes(3 * kMiB));
  // The failing job comes first, so the good file's result also shows that the batch goes on after
  // a failure.
  const Json jobs = {encrypt_job(dir / "missing", dir / "m.enc"), encrypt_job(dir / "good", dir / "g.enc")};
  Outcome o = p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", jobs}});
  EXPECT_THAT(o.reply.value("err", ""), StartsWith("1件のファイル暗号化に失敗:\n" + (dir / "missing").string() +
                                                   ": ソースファイルメタデータ取得エラー: "));
  std::vector<std::uint64_t> counts;
  for (const Json& e : o.payloads("batch_encrypt_progress")) counts.push_back(e["completed"]);
  // Files are encrypted by more than one worker, so the two counts may be reported in either
  // order. Sorting leaves just the rule that each job, failed or not, is counted once.
  std::sort(counts.begin(), counts.end());
  EXPECT_THAT(counts, ElementsAre(1, 2));
  // The missing file counts one chunk in the total and adds none.
  EXPECT_EQ(last(o.payloads("batch_encrypt_chunk_progress")), Json({{"chunks_done", 3}, {"grand_total_chunks", 4}}));
  EXPECT_EQ(p.decrypt(dir / "g.enc", dir / "g.out"), bytes(3 * kMiB));
  EXPECT_FALSE(fs::exists(dir / "m.enc"));
}

// All three jobs carry the same mime type, application/x-test, so that field cannot be what marks
// a source as a picture. A source that is not an image, or a null size, means no thumbnail and no
// error: the call still answers ok.
TEST(BatchEncryptFiles, ImagesGetAnEncryptedThumbnailOthersNone) {
  TempDir dir;
  Program p;
  write_file(dir / "photo.png", png(1200, 800));
  write_file(dir / "notes.txt", "not a picture");
  Json picture = encrypt_job(dir / "photo.png", dir / "photo.enc");
  picture["thumb_path"] = (dir / "photo.thumb").string();
  picture["thumb_max_size"] = 300;
  Json text = encrypt_job(dir / "notes.txt", dir / "notes.enc");
  text["thumb_path"] = (dir / "notes.thumb").string();
  text["thumb_max_size"] = 300;
  // Same picture and a valid thumb_path, so the null size is the sole reason photo2.thumb must not
  // appear.
  Json no_size = encrypt_job(dir / "photo.png", dir / "photo2.enc");
  no_size["thumb_path"] = (dir / "photo2.thumb").string();
  no_size["thumb_max_size"] = nullptr;
  Outcome o = p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", {picture, text, no_size}}});
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();

  auto thumb = resources::decode_image(p.decrypt(dir / "photo.thumb", dir / "thumb.jpg"));
  ASSERT_TRUE(thumb.ok()) << thumb.status().message();
  // The limit applies to the longer side and the shape is kept: 1200 x 800 with a limit of 300
  // gives 300 x (800 * 300 / 1200) = 300 x 200.
  EXPECT_EQ(std::make_pair(thumb->width, thumb->height), std::make_pair(300u, 200u));
  // The thumbnail is a JPEG although the source is a PNG, and its header carries a fixed name and
  // type instead of the job's original_name and mime_type.
  EXPECT_EQ(resources::sniff_image_format(read_file(dir / "thumb.jpg")), resources::ImageFormat::kJpeg);
  const Json h = p.header(dir / "photo.thumb");
  EXPECT_EQ(h.value("name", ""), "thumbnail.jpg");
  EXPECT_EQ(h.value("mime", ""), "image/jpeg");
  EXPECT_TRUE(fs::exists(dir / "notes.enc"));
  EXPECT_FALSE(fs::exists(dir / "notes.thumb"));
  EXPECT_FALSE(fs::exists(dir / "photo2.thumb"));
  const std::string err = p.finish();
  EXPECT_THAT(err, HasSubstr("[BATCH-THUMB] done:  " + (dir / "photo.png").string() + "\n"));
}

TEST(BatchEncryptFiles, AJobWhoseEncryptionFailedStillGetsItsThumbnail) {
  TempDir dir;
  Program p;
  write_file(dir / "photo.png", png(64, 32));
  // Encryption does not create missing parent folders, so this destination fails when its
  // temporary file is made. The batch copy differs here: it makes the folders it needs.
  Json job = encrypt_job(dir / "photo.png", dir / "no-such-folder" / "photo.enc");
  job["thumb_path"] = (dir / "photo.thumb").string();
  job["thumb_max_size"] = 16;
  Outcome o = p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", {job}}});
  EXPECT_THAT(o.reply.value("err", ""),
              StartsWith("1件のファイル暗号化に失敗:\n" + (dir / "photo.png").string() + ": tmpファイル作成エラー: "));
  auto thumb = resources::decode_image(p.decrypt(dir / "photo.thumb", dir / "thumb.jpg"));
  ASSERT_TRUE(thumb.ok()) << thumb.status().message();
  // The thumbnail is drawn from the plain source, so it does not depend on the encrypted file: 64
  // x 32 with a limit of 16 gives 16 x 8.
  EXPECT_EQ(std::make_pair(thumb->width, thumb->height), std::make_pair(16u, 8u));
}

// With the clock standing still no throttle interval ever passes. The first count goes out at
// once, the following ones are held back, and closing the throttle sends the latest one held,
// which makes two events for 30 files.
TEST(BatchEncryptFiles, TheThrottleSendsTheFirstCountAndTheCloseFlushUnderAStillClock) {
  TempDir dir;
  Program p;
  Json jobs = Json::array();
  for (int i = 0; i < 30; ++i) {
    write_file(dir / ("s" + std::to_string(i)), "x");
    jobs.push_back(encrypt_job(dir / ("s" + std::to_string(i)), dir / ("e" + std::to_string(i))));
  }
  Outcome o = p.call("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", jobs}});
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json());
  const auto events = o.payloads("batch_encrypt_progress");
  ASSERT_EQ(events.size(), 2u);
  // Two workers can hand in their counts out of order, so the count held last may be 29 even
  // though all 30 files are finished.
  EXPECT_THAT(events[1]["completed"].get<int>(), ::testing::AnyOf(29, 30));
  EXPECT_EQ(events[1]["total"], 30);
}

TEST(BatchEncryptFiles, ACancelWhileBothWorkersAreHeldKeepsTheFilesVisited) {
  TempDir dir;
  // The hold starts at the third item and catches two, one for each worker. Two files are then
  // complete, two are stopped midway and four have not been started.
  Program p("batch.item=hold@3*2");
  write_file(dir / "p.png", png(40, 20));
  Json jobs = Json::array();
  for (int i = 0; i < 8; ++i) {
    Json job = encrypt_job(dir / "p.png", dir / ("e" + std::to_string(i)));
    job["thumb_path"] = (dir / ("t" + std::to_string(i))).string();
    job["thumb_max_size"] = 10;
    jobs.push_back(job);
  }
  Outcome o;
  // Sent without waiting for the reply, since the call cannot finish while its workers are held.
  const int id = p.send("batch_encrypt_files", {{"notebookId", "nb"}, {"jobs", jobs}});
  p.await_events(o, "fault-held", 2);
  Outcome cancel;
  // The cancel must be answered before the hold is released; otherwise the freed workers could
  // take further files and the number kept would vary.
  p.await(p.send("cancel_batch_encrypt", Json::object()), cancel);
  EXPECT_EQ(cancel.reply.value("ok", Json("failed")), Json());
  p.hook({{"hook", "fault"}, {"release", "batch.item"}});
  p.await(id, o);
  EXPECT_EQ(o.reply.value("err", ""), "CANCELLED");
  int kept = 0;
  for (int i = 0; i < 8; ++i) {
    kept += fs::exists(dir / ("e" + std::to_string(i)));
    // This covers the files finished before the hold as well: a cancelled batch leaves no
    // thumbnail, even where the encrypted file is kept.
    EXPECT_FALSE(fs::exists(dir / ("t" + std::to_string(i))));
  }
  // Two files finished before the hold plus the two that were held, which are still completed
  // after the release. None of the other four is started.
  EXPECT_EQ(kept, 4);
  EXPECT_LT(last(o.payloads("batch_encrypt_chunk_progress"))["chunks_done"], 8);
}

// An empty list with a missing or unknown notebook id still fails, so the key check comes before
// any look at the jobs. With a known id the empty list answers ok and sends no event.
TEST(BatchEncryptFiles, TheKeyIsLookedUpFirstAndAnEmptyListDoesNothing) {
  TempDir dir;
  Program p;
  struct Case {
    Json args;
    Json reply;
  };
  const Case cases[] = {
      {{{"jobs", Json::array()}}, {{"err", "notebook_key_unresolved"}}},
      {{{"jobs", Json::array()}, {"notebookId", "other"}}, {{"err", "notebook_key_unresolved"}}},
      {{{"jobs", Json::array()}, {"notebookId", "nb"}}, {{"ok", nullptr}}},
  };
  for (const Case& c : cases) {
    Outcome o = p.call("batch_encrypt_files", c.args);
    Json want = c.reply;
    // The request id differs from call to call, so it is taken from the reply and the rest is
    // compared exactly.
    want["id"] = o.reply["id"];
    EXPECT_EQ(o.reply, want);
    EXPECT_TRUE(o.events.empty());
  }
}

TEST(BatchFileJobs, ArgumentsThatCannotBeReadRunNothing) {
  TempDir dir;
  Program p;
  write_file(dir / "s", "x");
  // The NUL is added as a one-character std::string because a C string literal would end at it.
  // Cut at the NUL, this path would read as "d", the very name checked below.
  const std::string nul_path = (dir / "d").string() + std::string(1, '\0') + "x";
  struct Case {
    std::string cmd;
    Json jobs;
    std::string error;
  };
  const Case cases[] = {
      {"batch_encrypt_files",
       {encrypt_job(dir / "s", dir / "d"), {{"source_path", (dir / "s").string()}, {"mime_type", "m"}}},
       "invalid args `jobs` for command `batch_encrypt_files`: missing field `dest_path`"},
      {"batch_encrypt_files",
       {encrypt_job(dir / "s", nul_path)},
       "invalid args `jobs` for command `batch_encrypt_files`: a path cannot contain a NUL byte"},
      {"batch_copy_files",
       {{{"source_path", (dir / "s").string()}}},
       "invalid args `jobs` for command `batch_copy_files`: missing field `dest_path`"},
      {"batch_copy_files", Json::array({Json::array({(dir / "s").string(), nul_path})}),
       "invalid args `jobs` for command `batch_copy_files`: a path cannot contain a NUL byte"},
  };
  for (const Case& c : cases) {
    Outcome o = p.call(c.cmd, {{"notebookId", "nb"}, {"jobs", c.jobs}});
    EXPECT_EQ(o.reply.value("err", ""), c.error);
    EXPECT_TRUE(o.events.empty());
    // In the first case a valid job for "d" stands before the bad one, so this shows that the
    // whole list is read before any job runs. In the NUL cases it shows that no shortened path was
    // written.
    EXPECT_FALSE(fs::exists(dir / "d"));
  }
}

TEST(BatchFileJobs, AThrowingItemAnswersTheBlockingFailure) {
  TempDir dir;
  write_file(dir / "s", "x");
  // No position is given, so the fault strikes in both calls below. The second call also shows
  // that the program still answers after an item threw.
  Program p("batch.item=throw");
  const Json encrypt = {{"notebookId", "nb"}, {"jobs", {encrypt_job(dir / "s", dir / "e")}}};
  // A copy job may also be a [source, destination] pair. Json::array is spelled out because a
  // braced pair of strings inside braces would become an object with the source as its key.
  const Json copy = {{"jobs", Json::array({Json::array({(dir / "s").string(), (dir / "c").string()})})}};
  for (const auto& [cmd, args] : {std::pair{"batch_encrypt_files", encrypt}, std::pair{"batch_copy_files", copy}}) {
    EXPECT_EQ(p.call(cmd, args).reply.value("err", ""), "spawn_blocking エラー: injected fault at batch.item");
  }
}

// One job per destination, all from the same source. Order matters to callers: jobs run in turn,
// so an earlier copy decides which names are still free for a later one.
Json copy_jobs(const fs::path& source, const std::vector<fs::path>& dests) {
  Json jobs = Json::array();
  for (const fs::path& d : dests) jobs.push_back({{"source_path", source.string()}, {"dest_path", d.string()}});
  return jobs;
}

TEST(BatchCopyFiles, TakenNamesGetTheNextFreeOneAndMissingFoldersAreMade) {
  TempDir dir;
  Program p;
  write_file(dir / "s", "body");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(out / "notes", "older");
  write_file(out / ".env", "older");
  // A dangling link looks free to a metadata check, yet a copy through it would write its
  // target: the exclusive create refuses it and moves on.
  fs::create_symlink(dir / "victim", out / "photo.png");
  const Json jobs =
      copy_jobs(dir / "s", {out / "notes", out / ".env", out / "photo.png", out / "a.tar.gz", out / "a.tar.gz",
                            out / "x" / "y" / "deep", out / "notes", out / "notes", out / "notes", out / "notes"});
  Outcome o = p.call("batch_copy_files", {{"jobs", jobs}});
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json());
  // The five jobs for "notes" meet the older file and then each other, giving notes_1 to notes_5.
  // The number goes before the last extension, so a.tar.gz becomes a.tar_1.gz, while .env counts
  // as having no extension and becomes .env_1.
  EXPECT_THAT(names_in(out), ElementsAre(".env", ".env_1", "a.tar.gz", "a.tar_1.gz", "notes", "notes_1", "notes_2",
                                         "notes_3", "notes_4", "notes_5", "photo.png", "photo_1.png", "x"));
  EXPECT_EQ(read_file(out / "notes"), "older");
  EXPECT_EQ(read_file(out / "notes_1"), "body");
  EXPECT_EQ(read_file(out / "x" / "y" / "deep"), "body");
  EXPECT_FALSE(fs::exists(dir / "victim"));
  std::vector<int> counts;
  for (const Json& e : o.payloads("batch_copy_progress")) {
    counts.push_back(e["completed"]);
    EXPECT_EQ(e["total"], 10);
  }
  // Copy progress is not throttled: each file sends its own event, in job order, even though the
  // clock stands still.
  EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

// Unlike encryption, a copy batch stops at its first failure. Copies finished before it stay in
// place, so o1 remains while the third job never runs.
TEST(BatchCopyFiles, TheFirstFailureEndsTheCall) {
  TempDir dir;
  Program p;
  write_file(dir / "s", "body");
  write_file(dir / "file", "a file where a folder is wanted");
  struct Case {
    Json jobs;
    std::string error;
    std::vector<int> counts;
  };
  // The error names the path being tried, not the one asked for: o1 was taken by the first job, so
  // the second reports o1_1. In the other case a plain file stands where a folder is needed, so
  // the error names the folder to be made and no count is sent.
  const Case cases[] = {
      {Json::array({{{"source_path", (dir / "s").string()}, {"dest_path", (dir / "o1").string()}},
                    {{"source_path", (dir / "none").string()}, {"dest_path", (dir / "o1").string()}},
                    {{"source_path", (dir / "s").string()}, {"dest_path", (dir / "o3").string()}}}),
       "コピーエラー (" + (dir / "none").string() + " → " + (dir / "o1_1").string() +
           "): No such file or directory (os error 2)",
       {1}},
      {copy_jobs(dir / "s", {dir / "file" / "sub" / "x"}),
       "ディレクトリ作成エラー (" + (dir / "file" / "sub").string() + "): Not a directory (os error 20)",
       {}},
  };
  for (const Case& c : cases) {
    Outcome o = p.call("batch_copy_files", {{"jobs", c.jobs}});
    EXPECT_EQ(o.reply.value("err", ""), c.error);
    std::vector<int> counts;
    for (const Json& e : o.payloads("batch_copy_progress")) counts.push_back(e["completed"]);
    EXPECT_EQ(counts, c.counts);
  }
  EXPECT_TRUE(fs::exists(dir / "o1"));
  EXPECT_FALSE(fs::exists(dir / "o1_1"));
  EXPECT_FALSE(fs::exists(dir / "o3"));
}

TEST(BatchCopyFiles, ACancelDuringTheFourthCopyRemovesThisCallsCopies) {
  TempDir dir;
  // Three copies are complete when the fourth is held.
  Program p("batch.item=hold@4*1");
  write_file(dir / "s", "body");
  fs::create_directories(dir / "out");
  std::vector<fs::path> dests;
  for (int i = 0; i < 10; ++i) dests.push_back(dir / "out" / ("f" + std::to_string(i)));
  Outcome o;
  const int id = p.send("batch_copy_files", {{"jobs", copy_jobs(dir / "s", dests)}});
  p.await_events(o, "fault-held", 1);
  Outcome cancel;
  // The same cancel command serves both encryption and copying.
  p.await(p.send("cancel_batch_encrypt", Json::object()), cancel);
  p.hook({{"hook", "fault"}, {"release", "batch.item"}});
  p.await(id, o);
  // A cancelled copy answers ok with null, where a cancelled encryption answers the error
  // CANCELLED.
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json());
  std::vector<int> counts;
  for (const Json& e : o.payloads("batch_copy_progress")) counts.push_back(e["completed"]);
  // The held fourth copy is still finished and counted before the cancel takes effect; then all
  // four are removed, and the folder the test made is left empty.
  EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST(BatchCopyFiles, ACopyTakesItsNameOnlyWholeAndAFailedOneLeavesNothing) {
  TempDir dir;
  write_file(dir / "s", bytes(3 * kMiB));
  fs::create_directories(dir / "out");
  write_file(dir / "out" / "a.txt", "older");
  const Json jobs = copy_jobs(dir / "s", {dir / "out" / "a.txt"});
  {
    // Held with its bytes written: nothing is under the names it may take yet.
    Program p(std::string(kCopyPublishFaultPoint) + "=hold@1*1");
    Outcome o;
    const int id = p.send("batch_copy_files", {{"jobs", jobs}});
    p.await_events(o, "fault-held", 1);
    const std::vector<std::string> held = names_in(dir / "out");
    // An assertion that stops the test, because both entries are indexed below. The names are
    // sorted, and "." comes before "a", so the temporary file is first.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[1], "a.txt");
    EXPECT_THAT(held[0], StartsWith(".copy."));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_file(dir / "out" / held[0]) == bytes(3 * kMiB));
    p.hook({{"hook", "fault"}, {"release", std::string(kCopyPublishFaultPoint)}});
    p.await(id, o);
    EXPECT_EQ(o.reply.value("ok", Json("failed")), Json());
    EXPECT_THAT(names_in(dir / "out"), ElementsAre("a.txt", "a_1.txt"));
    EXPECT_TRUE(read_file(dir / "out" / "a_1.txt") == bytes(3 * kMiB));
  }
  {
    // Error 28 is raised at the same point, after the bytes are written. The block above left
    // a_1.txt behind, so this copy was heading for a_2.txt, and neither that name nor a temporary
    // file may remain.
    Program p(std::string(kCopyPublishFaultPoint) + "=fail:28");
    Outcome o = p.call("batch_copy_files", {{"jobs", jobs}});
    EXPECT_EQ(o.reply.value("err", ""), "コピーエラー (" + (dir / "s").string() + " → " +
                                            (dir / "out" / "a_2.txt").string() +
                                            "): No space left on device (os error 28)");
    EXPECT_THAT(names_in(dir / "out"), ElementsAre("a.txt", "a_1.txt"));
  }
}

TEST(FreeNameCandidate, NumbersThenTheTime) {
  // The clock counts nanoseconds: 1700000000123 ms times 1000000, which still fits in 64 bits.
  os::ManualClock clock(1700000000123LL * 1000000);
  os::set_clock(&clock);
  struct Case {
    std::string dest;
    unsigned attempt;
    std::string want;
  };
  // Attempt 0 is the name itself, and attempts up to 999 put the number before the last dot. A
  // leading dot does not start an extension, and a trailing dot is kept after the number. From
  // attempt 1000 the clock's milliseconds replace the number.
  const Case cases[] = {
      {"/d/photo.png", 0, "/d/photo.png"},
      {"/d/photo.png", 1, "/d/photo_1.png"},
      {"/d/notes", 2, "/d/notes_2"},
      {"/d/.env", 1, "/d/.env_1"},
      {"/d/a.tar.gz", 1, "/d/a.tar_1.gz"},
      {"/d/notes.", 1, "/d/notes_1."},
      {"n.txt", 999, "n_999.txt"},
      {"/top", 3, "/top_3"},
      {"/d/p.png", 1000, "/d/p_1700000000123.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(free_name_candidate(c.dest, c.attempt), c.want) << c.dest << " " << c.attempt;
  // The clock is a local object, so the global pointer to it must be cleared before it goes out of
  // scope. The loop uses EXPECT_EQ, which does not return early, so this line is reached after a
  // mismatch too.
  os::set_clock(nullptr);
}

}  // namespace
}  // namespace quillmar::batch
