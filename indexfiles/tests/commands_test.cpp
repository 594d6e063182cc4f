// The index and preference commands through the dispatcher, and writers racing on one file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "command_fixture.h"
#include "quillmar/indexfiles/index_store.h"
#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/indexfiles/vault_prefs.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// The marker file is what makes the temporary folder pass as a notebook; a folder without it is
// refused with not_a_notebook_root, as ChecksComeInTheirOrder shows.
struct Notebook {
  TempDir dir;
  Notebook() { write_file(dir / ".notebookinfo", "{}"); }
  std::string path() const { return dir.str(); }
};

// Adds quotes without escaping, which is enough for tags: they hold only digits, a hyphen and the
// letters a to f.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(IndexCommands, ReadWriteConflictThroughTheDispatcher) {
  CommandFixture f;
  Notebook nb;
  // An absent index is a normal answer: null content and an empty tag, which is also the tag a
  // first write must pass.
  EXPECT_EQ(f.call("meta_index_read", {{"notebookPath", nb.path()}}),
            R"(ok:{"content":null,"bakContent":null,"tag":"","bakState":"absent"})");
  const std::string t1 = content_tag("v1");
  EXPECT_EQ(f.call("meta_index_write_cas", {{"notebookPath", nb.path()}, {"content", "v1"}, {"expectedTag", ""}}),
            "ok:" + quoted(t1));
  EXPECT_EQ(f.call("meta_index_read", {{"notebookPath", nb.path()}}),
            R"(ok:{"content":"v1","bakContent":null,"tag":")" + t1 + R"(","bakState":"absent"})");
  // rotateBak absent or null means rotate; false leaves the backup alone.
  EXPECT_EQ(f.call("meta_index_write_cas",
                   {{"notebookPath", nb.path()}, {"content", "v2"}, {"expectedTag", t1}, {"rotateBak", nullptr}}),
            "ok:" + quoted(content_tag("v2")));
  // The backup takes the version just replaced, not the new one.
  EXPECT_EQ(read_file(nb.dir / ".metaindex.bak"), "v1");
  EXPECT_EQ(
      f.call(
          "meta_index_write_cas",
          {{"notebookPath", nb.path()}, {"content", "v3"}, {"expectedTag", content_tag("v2")}, {"rotateBak", false}}),
      "ok:" + quoted(content_tag("v3")));
  // Still v1 and not v2, because the write of v3 turned rotation off.
  EXPECT_EQ(read_file(nb.dir / ".metaindex.bak"), "v1");
  // t1 names v1, which two later writes have replaced, so this writer is refused and v3 stays.
  EXPECT_EQ(f.call("meta_index_write_cas", {{"notebookPath", nb.path()}, {"content", "late"}, {"expectedTag", t1}}),
            "err:meta_index_cas_conflict");
  EXPECT_EQ(read_file(nb.dir / ".metaindex"), "v3");
}

TEST(IndexCommands, ChecksComeInTheirOrder) {
  CommandFixture f;
  Notebook nb;
  // One byte over the limit; the write after it uses exactly the limit and passes, so the bound is
  // inclusive.
  const std::string big(kIndexFileLimit + 1, 'a');
  // The size check comes before validation, even for a path that does not exist.
  EXPECT_EQ(
      f.call("order_index_write_cas", {{"notebookPath", "/no/such/folder"}, {"content", big}, {"expectedTag", ""}}),
      "err:order_index_too_large");
  EXPECT_EQ(f.call("order_index_write_cas",
                   {{"notebookPath", nb.path()}, {"content", std::string(kIndexFileLimit, 'a')}, {"expectedTag", ""}}),
            "ok:" + quoted(content_tag(std::string(kIndexFileLimit, 'a'))));
  // Argument errors come before everything else.
  EXPECT_EQ(f.call("pin_index_write_cas", {{"notebookPath", nb.path()}, {"content", big}}),
            "err:invalid args `expectedTag` for command `pin_index_write_cas`: command pin_index_write_cas missing "
            "required key expectedTag");
  // A string is refused, not read as true. The other arguments are well formed, so only rotateBak
  // can cause this error.
  EXPECT_EQ(f.call("pin_index_write_cas",
                   {{"notebookPath", nb.path()}, {"content", "x"}, {"expectedTag", ""}, {"rotateBak", "yes"}}),
            "err:invalid args `rotateBak` for command `pin_index_write_cas`: invalid type: string \"yes\", expected a "
            "boolean");
  // A refused folder leaves no lock entry behind.
  TempDir plain;
  // An existing folder without the marker and a relative path fail with different errors.
  EXPECT_EQ(f.call("pin_index_read", {{"notebookPath", plain.str()}}), "err:not_a_notebook_root");
  EXPECT_EQ(f.call("pin_index_read", {{"notebookPath", "relative"}}), "err:invalid_notebook_path");
  // Zero also covers the two pin writes above: their folder was a real notebook, but they failed
  // on their arguments before a lock entry was made.
  EXPECT_EQ(f.states.get<PinIndexLocks>().size(), 0u);
  // Two spellings of one folder share one lock.
  fs::create_directory_symlink(nb.dir.path(), plain / "link");
  // Only success matters here, so the test looks at the start of the reply. This first accepted
  // read adds the lock entry.
  EXPECT_TRUE(f.call("pin_index_read", {{"notebookPath", nb.path()}}).rfind("ok:", 0) == 0);
  EXPECT_TRUE(f.call("pin_index_read", {{"notebookPath", (plain / "link").string()}}).rfind("ok:", 0) == 0);
  // The path through the link found the entry made for the direct path. With two entries, writers
  // using different spellings would not exclude each other.
  EXPECT_EQ(f.states.get<PinIndexLocks>().size(), 1u);
}

TEST(VaultPrefsCommands, CreateReadReplace) {
  CommandFixture f;
  TempDir vault;
  const std::string v = vault.str();
  // Missing preferences are reported as exists false with null bytes, not as an error.
  EXPECT_EQ(f.call("vault_prefs_read", {{"vaultPath", v}}), R"(ok:{"exists":false,"bytes":null,"tag":""})");
  // Unlike an index write, an empty expected tag does not create the file here; that takes
  // vault_prefs_create_new.
  EXPECT_EQ(f.call("vault_prefs_write_cas", {{"vaultPath", v}, {"content", "{}"}, {"expectedTag", ""}}),
            "err:vault_prefs_absent");
  // The tag is written out instead of computed, so a change to the hash or its format fails here.
  // The leading 2 is the length of "{}".
  EXPECT_EQ(f.call("vault_prefs_create_new", {{"vaultPath", v}, {"content", "{}"}}), R"(ok:"2-08f44b07b5901a25")");
  // The content comes back as byte values: 123 and 125 are the two braces.
  EXPECT_EQ(f.call("vault_prefs_read", {{"vaultPath", v}}),
            R"(ok:{"exists":true,"bytes":[123,125],"tag":"2-08f44b07b5901a25"})");
  EXPECT_EQ(f.call("vault_prefs_create_new", {{"vaultPath", v}, {"content", "[]"}}), "err:vault_prefs_exists");
  // One accented letter as two UTF-8 bytes. The read below must return them as 195 and 169, which
  // shows that bytes above 127 stay unsigned and are not re-encoded.
  const std::string e = "\xc3\xa9";
  // The tag from the creation still matches, so the refused "[]" changed nothing.
  EXPECT_EQ(f.call("vault_prefs_write_cas", {{"vaultPath", v}, {"content", e}, {"expectedTag", "2-08f44b07b5901a25"}}),
            "ok:" + quoted(content_tag(e)));
  // The same tag again is now stale, since the write above moved the file to a new version.
  EXPECT_EQ(
      f.call("vault_prefs_write_cas", {{"vaultPath", v}, {"content", "x"}, {"expectedTag", "2-08f44b07b5901a25"}}),
      "err:vault_prefs_cas_conflict");
  EXPECT_EQ(f.call("vault_prefs_read", {{"vaultPath", v}}),
            R"(ok:{"exists":true,"bytes":[195,169],"tag":")" + content_tag(e) + R"("})");
  const std::string big(kVaultPrefsLimit + 1, 'a');
  // The path is invalid too, yet the size error wins: content is measured before the path is
  // checked.
  EXPECT_EQ(f.call("vault_prefs_create_new", {{"vaultPath", "nope"}, {"content", big}}), "err:vault_prefs_too_large");
  EXPECT_EQ(f.call("vault_prefs_write_cas", {{"vaultPath", "nope"}, {"content", big}, {"expectedTag", ""}}),
            "err:vault_prefs_too_large");
  // A read has no content to measure, so the bad path itself is reported.
  EXPECT_EQ(f.call("vault_prefs_read", {{"vaultPath", "nope"}}), "err:invalid_vault_path");
}

// Two writers (two windows) read the same version and write back their merge, round after
// round. Each round has exactly one winner and the loser's content never lands. A third
// thread reads the file straight from disk, outside the locks, while the writers race:
// it must parse at every moment, so no reader ever sees a half-written index.
TEST(IndexCommands, TwoWritersRacingOnOneFile) {
  CommandFixture f;
  Notebook nb;
  const int kRounds = 300;
  const std::string file = (nb.dir / ".orderindex").string();
  // Atomic because the reader thread polls it while the main thread sets it.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto bytes = os::read_file(file);
      if (!bytes.ok()) {
        // Before the first write lands there is no file, which is expected; another read error
        // counts as a torn read.
        if (!bytes.status().IsNotFound()) ++torn;
        continue;
      }
      ++reads;
      if (!json::parse(*bytes).ok()) ++torn;
    }
  });
  // Empty for round 0, when no file exists yet; after that it is the tag of the last winner.
  std::string tag;
  for (int round = 0; round < kRounds; ++round) {
    // Both writes are started before either reply is awaited, so they can overlap. They share one
    // expected tag but differ in content, so the stored writer field tells which one landed.
    auto a = f.start("order_index_write_cas", {{"notebookPath", nb.path()},
                                               {"content", Json{{"round", round}, {"writer", "a"}}.dump()},
                                               {"expectedTag", tag}});
    auto b = f.start("order_index_write_cas", {{"notebookPath", nb.path()},
                                               {"content", Json{{"round", round}, {"writer", "b"}}.dump()},
                                               {"expectedTag", tag}});
    std::string ra = a.get(), rb = b.get();
    const bool a_won = ra.rfind("ok:", 0) == 0, b_won = rb.rfind("ok:", 0) == 0;
    // Two wins would mean a lost update, and two losses would mean that a current tag was refused.
    ASSERT_NE(a_won, b_won) << "round " << round << ": " << ra << " / " << rb;
    ASSERT_EQ(a_won ? rb : ra, "err:order_index_cas_conflict");
    auto stored = json::parse(read_file(nb.dir / ".orderindex"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ((*stored)["round"], round);
    EXPECT_EQ((*stored)["writer"], a_won ? "a" : "b");
    // Drops "ok:" and parses the rest as JSON to strip the quotes, leaving the bare tag for the
    // next round.
    tag = json::parse((a_won ? ra : rb).substr(3))->get<std::string>();
    // The backup holds the version each winner replaced.
    if (round > 0) {
      EXPECT_EQ((*json::parse(read_file(nb.dir / ".orderindex.bak")))["round"], round - 1);
    }
  }
  // The reader is stopped and joined before the counters are judged, so no read is still under
  // way.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Without a successful read the zero above would prove nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace quillmar::indexfiles
