// migrate_phase3_batch on the real program in headless mode: note folders written under the
// key the program made, read back by opening each blob, the manual clock and a real crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_program.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/platform/faults.h"

namespace quillmar::batch {
namespace {

using namespace quillmar::batch::test_program;
using quillmar::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPhase3Cmd = "migrate_phase3_batch";

// Builds one item whose `noteinfo_json` carries the folder name, so a file's content shows which
// item it came from. The resources text is not valid JSON on purpose: it has to be sealed as it
// is, without being parsed.
Json item(const fs::path& folder, const std::string& ext, const std::string& meta,
          const std::string& content = "body") {
  return {{"dest_note_folder_path", folder.string()},
          {"file_ext", ext},
          {"source_note_path", "/old/" + folder.filename().string()},
          {"note_content", content},
          {"note_meta_json", meta},
          {"resources_json", "[\"r1\" , not json"},
          {"noteinfo_json", "{\"id\":\"" + folder.filename().string() + "\"}"}};
}

Json phase3_args(const Json& items) { return {{"items", items}, {"notebookId", "nb"}}; }

// The plaintext of a written file, which must hold one compact blob, nonce first.
std::string opened(const fs::path& file, crypto::ByteView key) {
  // Parsing the blob and writing it again must give the same text, which rules out spaces, other
  // key orders and trailing bytes. A failure is recorded and an empty string returned, so the
  // calling test can go on to its other files.
  const std::string text = read_file(file);
  EXPECT_THAT(text, StartsWith("{\"nonce\":\"")) << file;
  auto blob = crypto::parse_encrypted_blob_json(text);
  EXPECT_TRUE(blob.ok()) << file;
  if (!blob.ok()) return "";
  std::string compact;
  crypto::write_encrypted_blob_json(compact, *blob);
  EXPECT_EQ(text, compact) << file;
  auto plain = crypto::decrypt_blob(*blob, key);
  EXPECT_TRUE(plain.ok()) << file;
  return plain.ok() ? std::string(crypto::as_text(plain->view())) : "";
}

// Covers an item with an extension, one without and one with empty metadata. The extension is
// appended to `note` and `resources` but not to `.noteinfo`.
TEST(MigratePhase3Batch, EachItemGetsThreeSealedFiles) {
  TempDir dir;
  Program p;
  const crypto::SecretBytes key = p.master_key();
  // Metadata of `null` is accepted and treated like an empty object, so items b and c end up with
  // the same note text.
  const Json items = {item(dir / "a", ".html", R"({"z":1,"content":"old","a":{"y":[2],"b":null}})", "new ✓"),
                      item(dir / "b", "", "null"), item(dir / "c", ".md", "{}")};
  Outcome o = p.call(kPhase3Cmd, phase3_args(items));
  EXPECT_EQ(o.reply.value("ok", Json("failed")), Json()) << o.reply.dump();
  // The first count goes out at once and the last at the close; whether the second had its
  // own event depends on how far apart the items ended.
  const std::vector<Json> events = o.payloads("migrate_phase3_progress");
  // Ends the test when events are missing, since `front` and `back` need a vector that is not
  // empty.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), Json({{"completed", 1}, {"total", 3}}));
  EXPECT_EQ(events.back(), Json({{"completed", 3}, {"total", 3}}));
  EXPECT_LE(events.size(), 3u);

  EXPECT_THAT(names_in(dir / "a" / "._data"), ::testing::ElementsAre(".noteinfo", "note.html", "resources.html"));
  EXPECT_THAT(names_in(dir / "b" / "._data"), ::testing::ElementsAre(".noteinfo", "note", "resources"));
  // The note text replaces the `content` already in the metadata, "old" becoming "new ✓", and keys
  // come out sorted at every level: a, content, z outside and b, y inside.
  EXPECT_EQ(opened(dir / "a" / "._data" / "note.html", key), R"({"a":{"b":null,"y":[2]},"content":"new ✓","z":1})");
  EXPECT_EQ(opened(dir / "b" / "._data" / "note", key), R"({"content":"body"})");
  EXPECT_EQ(opened(dir / "c" / "._data" / "note.md", key), R"({"content":"body"})");
  EXPECT_EQ(opened(dir / "a" / "._data" / "resources.html", key), "[\"r1\" , not json");
  EXPECT_EQ(opened(dir / "b" / "._data" / ".noteinfo", key), R"({"id":"b"})");
  const std::string err = p.finish();
  EXPECT_THAT(err, HasSubstr("[PHASE3] start: " + (dir / "a").string() + "\n"));
  EXPECT_THAT(err, HasSubstr("[PHASE3] done:  " + (dir / "a").string() + "\n"));
  EXPECT_THAT(err, HasSubstr("[TIMING] migrate_phase3_batch pre-loop 開始: 3件\n"));
}

// One failed item does not stop the others. The reply opens with the number of failures and then
// names each folder with its reason, while the progress count includes failed items and reaches 4
// of 4.
TEST(MigratePhase3Batch, FailedItemsAreListedAndTheOthersWritten) {
  TempDir dir;
  Program p;
  const Json items = {item(dir / "bad-json", ".html", "{\"a\":"), item(dir / "array", ".html", "[1]"),
                      item(dir / "slash", "/../../escaped", "{}"), item(dir / "good", ".html", "{}")};
  Outcome o = p.call(kPhase3Cmd, phase3_args(items));
  const std::string reply = o.reply.value("err", "");
  // Only the first line has its place checked; the entries after it are searched for separately,
  // so their order is left open.
  EXPECT_THAT(reply, StartsWith("3件の処理に失敗:\n"));
  EXPECT_THAT(reply, HasSubstr((dir / "bad-json").string() + ": meta parse error: "));
  EXPECT_THAT(reply, HasSubstr((dir / "array").string() + ": meta not an object: sequence"));
  EXPECT_THAT(reply, HasSubstr((dir / "slash").string() + ": invalid file_ext"));
  EXPECT_EQ(last(o.payloads("migrate_phase3_progress")), Json({{"completed", 4}, {"total", 4}}));
  for (const char* failed : {"bad-json", "array", "slash"}) EXPECT_TRUE(names_in(dir / failed / "._data").empty());
  // Taken as part of a name, the extension would give `._data/note/../../escaped`, which is
  // `escaped` right inside this folder. Finding only `._data` here shows that nothing was written
  // by that route.
  EXPECT_THAT(names_in(dir / "slash"), ::testing::ElementsAre("._data"));
  EXPECT_EQ(names_in(dir / "good" / "._data").size(), 3u);
}

// The key is checked before the items, so an empty list with a bad notebook id is still an error.
// All data folders are then made before the first file is written, and one that cannot be made
// ends the job with no progress event.
TEST(MigratePhase3Batch, TheKeyComesFirstAndAFolderThatCannotBeMadeStopsEverything) {
  TempDir dir;
  Program p;
  // A regular file where a parent folder is needed, so making a folder beneath it fails with "Not
  // a directory".
  write_file(dir / "file", "x");
  struct Case {
    Json args;
    std::string err;  // empty: null
  };
  const Case cases[] = {
      {{{"items", Json::array()}}, "notebook_key_unresolved"},
      {{{"items", Json::array()}, {"notebookId", "other"}}, "notebook_key_unresolved"},
      {phase3_args(Json::array()), ""},
      {phase3_args({item(dir / "first", ".html", "{}"), item(dir / "file" / "n", ".html", "{}")}),
       "phase3 pre-mkdir (" + (dir / "file" / "n" / "._data").string() + "): Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    Outcome o = p.call(kPhase3Cmd, c.args);
    if (c.err.empty()) {
      EXPECT_EQ(o.reply.value("ok", Json("failed")), Json());
    } else {
      EXPECT_EQ(o.reply.value("err", ""), c.err);
    }
    EXPECT_TRUE(o.events.empty());
  }
  // The earlier item's folder was made, and nothing written into it.
  EXPECT_TRUE(names_in(dir / "first" / "._data").empty());
}

// An item's files are written in the order note, resources, `.noteinfo`, with a fault point
// between them. Crashing at the second passage leaves the first two new and the third old, each of
// them complete.
TEST(MigratePhase3Batch, ACrashBetweenFilesLeavesEachFileOldOrNew) {
  TempDir dir;
  const fs::path data = dir / "n" / "._data";
  // Declared outside the block: the first program ends at the closing brace, but its key is needed
  // at the very end to open the file that was not replaced.
  crypto::SecretBytes key;
  {
    Program p;
    key = p.master_key();
    // `Json::array` is spelled out because bare braces around a single Json value may be taken as
    // a copy of it instead of a list with one element.
    const Json reply = p.call(kPhase3Cmd, phase3_args(Json::array({item(dir / "n", ".html", "{}", "first")}))).reply;
    EXPECT_EQ(reply.value("ok", Json("failed")), Json()) << reply.dump();
  }
  // The data folder of the program above holds the key no longer; a new run makes a new
  // key, so the old files are read with the first key and the new ones with the second.
  Program p("phase3.between_files=crash@2");
  // The crash ends the program with an exit code of its own, which the fixture is told to expect
  // before the job is sent.
  p.expect_exit(os::kFaultCrashExitCode);
  const crypto::SecretBytes second = p.master_key();
  Json changed = item(dir / "n", ".html", "{}", "second");
  changed["noteinfo_json"] = "changed";
  changed["resources_json"] = "changed";
  // Sent without waiting for a reply, since the program dies in the middle of the job.
  p.send(kPhase3Cmd, phase3_args(Json::array({changed})));
  p.finish();
  // The exact list also rules out a temporary file left beside the three.
  EXPECT_THAT(names_in(data), ::testing::ElementsAre(".noteinfo", "note.html", "resources.html"));
  EXPECT_EQ(opened(data / "note.html", second), R"({"content":"second"})");
  EXPECT_EQ(opened(data / "resources.html", second), "changed");
  // Opens with the first key and still holds the first run's text, so this file was never touched
  // by the second run.
  EXPECT_EQ(opened(data / ".noteinfo", key), R"({"id":"n"})");
}

}  // namespace
}  // namespace quillmar::batch
