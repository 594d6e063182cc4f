// batch_migrate_resources_to_v4 on the real program in headless mode: note folders with
// resource files of every version under the key the program made, orphan temporary files,
// the manual clock and the real fault points.
#include "quillmar/batch/migrate_v4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_program.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "read_fixture.h"

namespace quillmar::batch {
namespace {

using namespace quillmar::batch::test_program;
using quillmar::testing::write_file;
using resources::testing::chunk_file;
using resources::testing::pattern;
using resources::testing::text_of;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCmd = "batch_migrate_resources_to_v4";

// A version 2 or 3 file of `n` plain bytes in records of 8 bytes, sealed with `key`.
std::string old_file(int version, std::size_t n, crypto::ByteView key, const std::string& name = "a.png") {
  // Records of 8 bytes make small files span several: 20 bytes become records 0, 1 and 2 holding
  // 8, 8 and 4 bytes. The error texts expected further down name a record by that zero-based
  // index.
  return text_of(chunk_file(version, pattern(n), 8, key, "image/png", name));
}

// The same in records of 1 MiB, as the program's own writers made them.
std::string old_mib_file(int version, std::size_t n, crypto::ByteView key) {
  return text_of(chunk_file(version, pattern(n), 1u << 20, key, "image/png", "a.png"));
}

// Gets a current file from the production writer, then hands back its bytes so that the caller can
// place, cut or copy them. The scratch path must lie outside the note folder under test, or the
// migration would find and count it too.
std::string v4_file(const fs::path& scratch, std::size_t n, crypto::ByteView key) {
  EXPECT_TRUE(crypto::write_chunk_file_from_bytes(pattern(n), scratch.string(), key, "image/png", "v4.png").ok());
  return read_file(scratch);
}

// The notebook id is fixed to the one whose key resolves. Cases that need it missing or wrong
// build their arguments by hand.
Json migrate_args(const std::vector<fs::path>& folders) {
  Json paths = Json::array();
  for (const fs::path& f : folders) paths.push_back(f.string());
  return {{"noteFolderPaths", paths}, {"notebookId", "nb"}};
}

// A pure check on path text, with no files behind it. After `.tmp` is taken off, a dot and exactly
// 16 lower-case hex digits are taken off too. With 15 digits or upper-case ones that part stays in
// the target name, a bare writer's suffix leaves an empty file name, and `.TMP` is no temporary
// file at all.
TEST(OrphanTmpTargetPath, TheWritersNameAndAPlainSuffixBothNameTheTarget) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/d/a.png.0123456789abcdef.tmp", "/d/a.png"},
      {"/d/a.png.0123456789ABCDEF.tmp", "/d/a.png.0123456789ABCDEF"},
      {"/d/a.png.tmp", "/d/a.png"},
      {"/d/a.png.0123456789abcde.tmp", "/d/a.png.0123456789abcde"},
      {"/d/.0123456789abcdef.tmp", "/d/"},
      {"/d/a.png.TMP", std::nullopt},
  };
  for (const auto& [tmp, target] : cases) EXPECT_EQ(orphan_tmp_target_path(tmp), target) << tmp;
}

// Runs the migration twice over the same tree. The first pass rewrites the old files; the second
// meets them as version 4 and must change nothing, yet report the same counts. Folders named
// `res_` with four or five digits are walked, while three digits or upper-case letters are not.
TEST(MigrateResourcesToV4, OldVersionsInNumberedFoldersBecomeVersionFourAndNothingElseChanges) {
  TempDir dir;
  Program p;
  const crypto::SecretBytes key = p.master_key();
  const fs::path data = dir / "n1" / "._data";
  const std::vector<fs::path> migrated = {data / "res_0001" / "v2.png", data / "res_0001" / "v3.png",
                                          data / "res_10000" / "big.png", data / "res_0001" / "v2-mib.png",
                                          data / "res_0001" / "v3-mib.png"};
  // The sizes cover the record edges: 20 and 17 bytes end in a short record of 4 and 1, 3 bytes
  // fit in one short record, 2 MiB + 5 gives two full records and one of 5, and 1 MiB is exactly
  // one full record.
  put(migrated[0], old_file(2, 20, key));
  put(migrated[1], old_file(3, 17, key));
  put(migrated[2], old_file(2, 3, key));
  put(migrated[3], old_mib_file(2, (2u << 20) + 5, key));
  put(migrated[4], old_mib_file(3, 1u << 20, key));
  // Left byte for byte: counted ones, then files outside the walk or never candidates.
  const std::vector<fs::path> kept = {data / "res_0001" / "v4.png",
                                      data / "res_0001" / "plain.txt",
                                      data / "res_123" / "x.png",
                                      data / "RES_0001" / "x.png",
                                      data / "loose.png",
                                      data / "ab" / "x.png",
                                      data / "res_0001" / ".hidden",
                                      data / "res_0001" / "x.bak"};
  put(kept[0], v4_file(dir / "scratch", 9, key));
  put(kept[1], "hello");
  // These are valid version 2 files under the right key, so only their place or name keeps them
  // from being migrated. If the walk took one by mistake, it would be rewritten and the byte
  // comparison would fail.
  for (std::size_t i = 2; i < kept.size(); ++i) put(kept[i], old_file(2, 5, key));
  std::vector<std::string> before;
  for (const fs::path& f : kept) before.push_back(read_file(f));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The second folder is never created. It must neither fail the command nor add to the total.
    Outcome o = p.call(kCmd, migrate_args({dir / "n1", dir / "no-data"}));
    // Success is an `ok` key holding null. The default "failed" stands in when the key is absent,
    // so an error reply cannot pass for null.
    EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
    // The still clock lets only the first completion and the final event out.
    const std::vector<Json> events = o.payloads("migrate_v4_progress");
    // An assertion that ends the test, because the next lines index both events.
    ASSERT_EQ(events.size(), 2u);
    // Seven candidates: the five old files plus `v4.png` and `plain.txt`, which are counted
    // although they stay untouched. The other six kept files are not counted.
    EXPECT_EQ(events[0], Json({{"completed", 1}, {"total", 7}}));
    EXPECT_EQ(events[1], Json({{"completed", 7}, {"total", 7}}));
    const std::size_t sizes[] = {20, 17, 3, (2u << 20) + 5, 1u << 20};
    for (std::size_t i = 0; i < migrated.size(); ++i) {
      EXPECT_EQ(read_file(migrated[i]).substr(0, 3), std::string("KQ\x04", 3)) << migrated[i];
      // `sizes` follows the order of `migrated`; a new file has to be added at the same position
      // in both.
      EXPECT_EQ(p.decrypt(migrated[i], dir / "out"), text_of(pattern(sizes[i])));
      const Json h = p.header(migrated[i]);
      // The name comes from the old file's sealed metadata and not from its path: `v2.png` on disk
      // still says `a.png` inside.
      EXPECT_EQ(h.value("name", ""), "a.png");
      EXPECT_EQ(h.value("mime", ""), "image/png");
    }
    // `before` was read ahead of the first run, so the second pass is also held against the
    // original bytes.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(read_file(kept[i]), before[i]) << kept[i];
  }
  // No temporary file is left beside the rewritten ones.
  for (const auto& e : fs::recursive_directory_iterator(data)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Four files fail at different stages: at the metadata, at the header sizes, at a missing tail and
// at a damaged middle record. One bad file must not fail the command, and its original bytes must
// survive.
TEST(MigrateResourcesToV4, AFileThatCannotBeMigratedIsLoggedCountedAndLeftAsItWas) {
  TempDir dir;
  Program p;
  const crypto::SecretBytes key = p.master_key();
  const fs::path shard = dir / "n" / "._data" / "res_0001";
  // A header that claims 64 MiB in a file of a few bytes: refused before any buffer.
  std::string inflated = old_file(2, 20, key);
  // The explicit length is needed because the literal contains NUL bytes; without it the string
  // would end after its first byte.
  const std::string claim("\x04\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x04\x00\x00\x00", 16);
  // Overwrites bytes 4 to 19 in place, so the first four bytes and the file length stay as they
  // were and only the claimed sizes disagree with the file.
  inflated.replace(4, claim.size(), claim);
  std::string cut = old_file(3, 20, key);
  // The 20 bytes sit in records 0, 1 and 2. Dropping the last 10 bytes of the file damages only
  // record 2, which is why the error names chunk 2 after the first two have opened.
  cut.resize(cut.size() - 10);
  // In records of 1 MiB, which are sealed again one by one: a damaged middle record.
  std::string flipped = old_mib_file(2, (2u << 20) + 5, key);
  // The last record carries 5 plain bytes and takes 33 in the file. Going back 100 more lands near
  // the end of record 1, and flipping one bit leaves the length and the header intact, so the
  // fault shows only when that record is opened.
  flipped[flipped.size() - 33 - 100] ^= 1;  // inside record 1, before the short last one
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The wrong key already fails at the sealed metadata, before any record is tried.
  const Case cases[] = {
      {"other-key.png", old_file(2, 20, crypto::Bytes(32, 0x5a)), "暗号化メタの復号に失敗しました"},
      {"inflated.png", inflated, "malformed chunk header: plain size 67108864 exceeds file length"},
      {"cut.png", cut, "チャンク2の復号に失敗しました"},
      {"flipped.png", flipped, "チャンク1の復号に失敗しました"},
  };
  for (const Case& c : cases) put(shard / c.name, c.bytes);
  Outcome o = p.call(kCmd, migrate_args({dir / "n"}));
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
  // Failed files count as completed too, so progress still reaches the total.
  EXPECT_EQ(last(o.payloads("migrate_v4_progress")), Json({{"completed", 4}, {"total", 4}}));
  for (const Case& c : cases) EXPECT_EQ(read_file(shard / c.name), c.bytes) << c.name;
  const std::string err = p.finish();
  for (const Case& c : cases) {
    // Each line is searched for on its own, so the order in which the files were handled does not
    // matter.
    EXPECT_THAT(err, HasSubstr("[migrate_v4] スキップ（移行失敗）: " + (shard / c.name).string() + ": " + c.error));
  }
}

// An orphan is removed when its target is complete and the orphan is not. It is kept when both are
// complete version 4 files, since the orphan may hold newer content, and when the target cannot be
// read. A kept orphan also holds back its own target for this run.
TEST(MigrateResourcesToV4, OrphanTemporaryFilesAreJudgedBeforeAnyRewrite) {
  TempDir dir;
  Program p;
  const crypto::SecretBytes key = p.master_key();
  const fs::path shard = dir / "n" / "._data" / "res_0001";
  const std::string v4 = v4_file(dir / "scratch", 30, key);
  std::string torn = v4;
  // Still starts like a version 4 file but lacks its last 5 bytes, so only a check of the whole
  // file can tell it from a complete one.
  torn.resize(torn.size() - 5);
  put(shard / "a.png", old_file(2, 20, key));
  put(shard / "a.png.0123456789abcdef.tmp", "half a write");
  put(shard / "b.png", v4);
  put(shard / "b.png.tmp", v4);
  put(shard / "c.png", old_file(2, 20, key));
  // A complete file, so it is kept because of its name: its target is read as
  // `c.png.0123456789ABCDEF`, which does not exist. `c.png` itself therefore counts as free of
  // orphans and is migrated.
  put(shard / "c.png.0123456789ABCDEF.tmp", v4);
  put(shard / "e.png", v4);
  put(shard / "e.png.1111111111111111.tmp", torn);
  put(shard / ".x.tmp", "x");
  Outcome o = p.call(kCmd, migrate_args({dir / "n"}));
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
  // a, c and e are candidates; b is held back by its kept orphan.
  EXPECT_EQ(last(o.payloads("migrate_v4_progress")), Json({{"completed", 3}, {"total", 3}}));

  // A version-2 target that verifies: its orphan goes and it is migrated.
  EXPECT_FALSE(fs::exists(shard / "a.png.0123456789abcdef.tmp"));
  EXPECT_EQ(read_file(shard / "a.png").substr(0, 3), std::string("KQ\x04", 3));
  EXPECT_EQ(p.decrypt(shard / "a.png", dir / "out"), text_of(pattern(20)));
  // Upper-case digits are not the writer's name: that orphan stands for a missing file.
  EXPECT_TRUE(fs::exists(shard / "c.png.0123456789ABCDEF.tmp"));
  EXPECT_EQ(read_file(shard / "c.png").substr(0, 3), std::string("KQ\x04", 3));
  // A torn orphan beside a complete version-4 target goes.
  EXPECT_FALSE(fs::exists(shard / "e.png.1111111111111111.tmp"));
  EXPECT_EQ(read_file(shard / "b.png"), v4);
  EXPECT_EQ(read_file(shard / "b.png.tmp"), v4);
  EXPECT_EQ(read_file(shard / "e.png"), v4);
  EXPECT_TRUE(fs::exists(shard / ".x.tmp"));

  const std::string err = p.finish();
  const std::string s = shard.string() + "/";
  EXPECT_THAT(err, HasSubstr("[migrate_v4] 孤児 .tmp を残置: " + s +
                             "b.png.tmp: 原本・tmp ともに完全な v4（新しい内容の可能性）\n"));
  EXPECT_THAT(err, HasSubstr("[migrate_v4] .tmp を残置したため今回は移行しない: " + s + "b.png\n"));
  EXPECT_THAT(err, HasSubstr("[migrate_v4] 孤児 .tmp を残置: " + s +
                             "c.png.0123456789ABCDEF.tmp: 原本が完全でない・判定不能 (unreadable)\n"));
  EXPECT_THAT(err,
              HasSubstr("[migrate_v4] 孤児 .tmp を残置: " + s + ".x.tmp: 原本が完全でない・判定不能 (unreadable)\n"));
  // The removal of this orphan is not logged under its name.
  EXPECT_THAT(err, Not(HasSubstr("a.png.0123456789abcdef.tmp")));
}

// Ten items with a hold on passages 3 and 4. Two items pass freely and the next two stop, one on
// each pool thread. After the cancel and the release those two finish, which makes 2 + 2 = 4
// rewritten and 6 skipped.
TEST(MigrateResourcesToV4, ACancelStopsTheRemainingFilesAndStillAnswersNull) {
  TempDir dir;
  Program p("batch.item=hold@3*2");
  const crypto::SecretBytes key = p.master_key();
  const fs::path shard = dir / "n" / "._data" / "res_0001";
  for (int i = 0; i < 10; ++i) put(shard / ("r" + std::to_string(i)), old_file(2, 20, key));
  Outcome o;
  const int id = p.send(kCmd, migrate_args({dir / "n"}));
  // Both holds must be seen before the cancel is sent. With only one thread stopped, the other
  // could go on taking items and the count of 4 would not be fixed.
  p.await_events(o, "fault-held", 2);
  Outcome cancel;
  p.await(p.send("cancel_batch_encrypt", Json::object()), cancel);
  // Released only after the cancel has been answered, so the flag is already set when the two
  // threads look for their next item.
  p.hook({{"hook", "fault"}, {"release", "batch.item"}});
  p.await(id, o);
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
  EXPECT_EQ(last(o.payloads("migrate_v4_progress")), Json({{"completed", 4}, {"total", 10}}));
  int rewritten = 0;
  // Byte 2 of the file is its version. The rewritten files are counted rather than named, because
  // the test does not fix which items the threads took first.
  for (int i = 0; i < 10; ++i) rewritten += read_file(shard / ("r" + std::to_string(i)))[2] == 4;
  EXPECT_EQ(rewritten, 4);
}

// A missing or unknown notebook id is refused even when the folder list is empty, so the key is
// settled before the paths matter. With a valid key, an empty list and an absent folder both
// answer null without any progress event.
TEST(MigrateResourcesToV4, TheKeyComesFirstAndNothingToDoSendsNoEvent) {
  TempDir dir;
  Program p;
  put(dir / "n" / "._data" / "res_0001" / "plain.txt", "x");
  struct Case {
    Json args;
    Json reply;
  };
  const Case cases[] = {
      {{{"noteFolderPaths", Json::array()}}, {{"err", "notebook_key_unresolved"}}},
      {{{"noteFolderPaths", {(dir / "n").string()}}, {"notebookId", "other"}}, {{"err", "notebook_key_unresolved"}}},
      {{{"noteFolderPaths", Json::array()}, {"notebookId", "nb"}}, {{"ok", nullptr}}},
      {{{"noteFolderPaths", {(dir / "none").string()}}, {"notebookId", "nb"}}, {{"ok", nullptr}}},
  };
  for (const Case& c : cases) {
    Outcome o = p.call(kCmd, c.args);
    Json want = c.reply;
    // The id belongs to the single request, so it is copied over. Comparing the whole object then
    // also rules out extra keys.
    want["id"] = o.reply["id"];
    EXPECT_EQ(o.reply, want);
    EXPECT_TRUE(o.events.empty());
  }
}

}  // namespace
}  // namespace quillmar::batch
