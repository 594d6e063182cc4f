// Files kept beside notes on real folders: the plaintext layout repair, history files with
// their requested time, rescue copies and their numbering, and the vault checks of the
// not-content-indexed mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "quillmar/folders/history_files.h"
#include "quillmar/folders/index_attr.h"
#include "quillmar/folders/note_repair.h"
#include "quillmar/folders/rescue_notes.h"
#include "quillmar/platform/files.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Writes a file, making its folders first.
void put(const fs::path& file, const std::string& contents) {
  // Every missing level above the file is created, so a test can name a deep path in one step.
  fs::create_directories(file.parent_path());
  write_file(file, contents);
}

// Returns the names directly inside `dir`, without descending. Dot names are included, so a
// leftover temporary file shows up, and the set makes the comparison independent of listing order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(NoteRepair, OnlyContainerFoldersAreVisited) {
  TempDir nb;
  // Two kinds of name are visited here: `shard_` followed by digits, and four-character names such
  // as `ab_1`. Missing digits, a letter after the digits, a fifth letter or a capital rule a name
  // out. Each note's body is its container's name, so a copy that ended up in the wrong place
  // would be noticed.
  const std::pair<const char*, bool> containers[] = {
      {"shard_0001", true}, {"ab_1", true},        {"a-z9", true},   {"shard_", false},
      {"shard_12a", false}, {"Shard_0001", false}, {"abcde", false}, {"AB_1", false},
  };
  for (const auto& [name, visited] : containers) put(nb / name / "note-a" / "note.note", name);
  // The name has the form of a container but belongs to a file. The repair must pass over it
  // instead of failing.
  write_file(nb / "abcd", "a plain file at the top");

  auto first = repair_plaintext_note_structure(nb.str());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // The result counts the notes repaired, one for each of the three containers marked true.
  EXPECT_EQ(*first, 3u);
  for (const auto& [name, visited] : containers) {
    const fs::path note = nb / name / "note-a";
    EXPECT_EQ(fs::exists(note / "._data" / "note.note"), visited) << name;
    EXPECT_EQ(read_file(note / "note.note"), name) << name;  // the source stays
    if (visited) {
      EXPECT_EQ(read_file(note / "._data" / "note.note"), name);
      EXPECT_EQ(names_in(note / "._data"), std::set<std::string>{"note.note"});  // no temporary left
    }
  }
  auto second = repair_plaintext_note_structure(nb.str());
  ASSERT_TRUE(second.ok());
  // The targets made by the first run are now found in place, so a repeated repair has nothing to
  // do.
  EXPECT_EQ(*second, 0u);
}

TEST(NoteRepair, AnExistingTargetIsLeftAlone) {
  TempDir nb;
  put(nb / "shard_1" / "n" / "note.note", "old layout");
  put(nb / "shard_1" / "n" / "._data" / "note.note", "current");
  // This note folder has no note.note. It must not be counted, nor be given an empty `._data`
  // folder.
  put(nb / "shard_1" / "m" / "other", "no body here");
  auto got = repair_plaintext_note_structure(nb.str());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(read_file(nb / "shard_1" / "n" / "._data" / "note.note"), "current");
  EXPECT_FALSE(fs::exists(nb / "shard_1" / "m" / "._data"));
  // A missing notebook folder is an error and not a count of 0.
  EXPECT_EQ(repair_plaintext_note_structure((nb / "missing").string()).status().message(),
            "No such file or directory (os error 2)");
}

TEST(HistoryNames, Grammar) {
  // An accepted name is an optional prefix, eight digits, a capital T, six digits, and `.html` or
  // `.enc`. The prefixes shown are fixed words that cannot be repeated or shortened:
  // `conflict_local_` passes, `local_` alone does not. Case counts in both the T and the
  // extension.
  const std::pair<const char*, bool> names[] = {
      {"20240131T235959.html", true},
      {"20240131T235959.enc", true},
      {"conflict_20240131T235959.html", true},
      {"conflict_local_20240131T235959.enc", true},
      {"conflict_cloud_20240131T235959.html", true},
      {"pre_conflict_local_20240131T235959.html", true},
      {"pre_rollback_local_20240131T235959.enc", true},
      {"99999999T999999.html", true},  // only the character classes count
      {"20240131t235959.html", false},
      {"20240131T23595.html", false},
      {"20240131T2359599.html", false},
      {"20240131T235959.htm", false},
      {"20240131T235959.HTML", false},
      {"local_20240131T235959.html", false},
      {"conflict_conflict_20240131T235959.html", false},
      {"20240131T235959.html.tmp", false},
      {"", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_prefixed_history_file_name(name), ok) << name;
  // The function without `prefixed` in its name is the stricter one and accepts no prefix.
  EXPECT_FALSE(is_history_file_name("conflict_20240131T235959.html"));
}

// Whole milliseconds, cut down from nanoseconds, to compare with the time passed to
// write_history_file. A failed stat records a test failure and gives -1, which none of the
// expected times equals.
std::int64_t mtime_millis(const fs::path& p) {
  auto st = os::stat_path(p.string());
  EXPECT_TRUE(st.ok());
  return st.ok() ? st->mtime_nanos / 1'000'000 : -1;
}

TEST(HistoryWrite, WrittenOnceWithItsTime) {
  TempDir note;
  // The `._history` folder does not exist yet. The write creates it, though it does not create the
  // note folder above it.
  const fs::path file = note / "._history" / "20240131T235959.html";
  auto first = write_history_file(file.string(), "<p>v1</p>", 1'700'000'000'123);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(file), "<p>v1</p>");
  EXPECT_EQ(mtime_millis(file), 1'700'000'000'123);

  // Both text and time differ from the first call, so the checks below would catch either one
  // being replaced. An existing file is a normal answer of false, not an error.
  auto second = write_history_file(file.string(), "<p>v2</p>", 1'800'000'000'000);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(file), "<p>v1</p>");
  EXPECT_EQ(mtime_millis(file), 1'700'000'000'123);
  // The listing also shows that neither call left a temporary file behind.
  EXPECT_EQ(names_in(note / "._history"), std::set<std::string>{"20240131T235959.html"});

  // One millisecond after the epoch is the lowest time accepted, since 0 is refused further down.
  // The date in the name is 2000, so name and requested time need not agree.
  const fs::path early = note / "._history" / "conflict_20000101T000000.enc";
  ASSERT_TRUE(write_history_file(early.string(), "x", 1).ok());
  EXPECT_EQ(mtime_millis(early), 1);
}

TEST(HistoryWrite, SomethingAtThePathAnswersFalse) {
  TempDir note;
  fs::create_directories(note / "._history" / "20240131T235959.html");
  // The link's target does not exist. A check that follows links would report the name as free,
  // yet it must count as taken.
  fs::create_symlink(note / "nowhere", note / "._history" / "20240131T235958.html");
  for (const char* name : {"20240131T235959.html", "20240131T235958.html"}) {
    auto got = write_history_file((note / "._history" / name).string(), "x", 5);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_FALSE(*got) << name;
  }
  // The write must not go through the link and create its target.
  EXPECT_FALSE(fs::exists(note / "nowhere"));
  EXPECT_EQ(names_in(note / "._history").size(), 2u);
}

TEST(HistoryWrite, RefusalsTouchNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "note");
  const std::string name = "20240131T235959.html";
  struct Case {
    std::string path;
    std::int64_t mtime;
    const char* error;
  };
  // Each case breaks one rule, so its message shows which check refused it. The folder name is
  // compared with case, as `._History` is turned away, and times must lie from 1 to
  // kMaxHistoryMillis.
  const Case cases[] = {
      {tmp.str() + "/note/._history/20240131t235959.html", 5, "history_write_invalid_name"},
      {tmp.str() + "/note/._history/..", 5, "history_write_invalid_path"},
      {tmp.str() + "/note/history/" + name, 5, "history_write_not_history_dir"},
      {tmp.str() + "/note/._History/" + name, 5, "history_write_not_history_dir"},
      {"/" + name, 5, "history_write_not_history_dir"},
      {tmp.str() + "/gone/._history/" + name, 5, "history_write_note_folder_missing"},
      {tmp.str() + "/note/._history/" + name, 0, "history_write_invalid_time"},
      {tmp.str() + "/note/._history/" + name, -7, "history_write_invalid_time"},
      {tmp.str() + "/note/._history/" + name, kMaxHistoryMillis + 1, "history_write_invalid_time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_history_file(c.path, "x", c.mtime).status().message(), c.error) << c.path << " " << c.mtime;
  }
  // The missing note folder `gone` was not created, and the existing note did not get a
  // `._history` folder from any refused call.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"note"});
  EXPECT_TRUE(fs::is_empty(tmp / "note"));

  // With a plain file in the folder's place, the answer is the same as for a wrongly named folder.
  write_file(tmp / "note" / "._history", "a file where the folder belongs");
  EXPECT_EQ(write_history_file(tmp.str() + "/note/._history/" + name, "x", 5).status().message(),
            "history_write_not_history_dir");
}

// A valid stem: date, T and time, an underscore, then a tail that names the note.
const char* const kStem = "20240131T120000_note-1";

TEST(RescueNotes, NumberingPassesOverTakenNames) {
  TempDir data;
  const fs::path dir = data / "rescue" / "notes";
  auto first = write_rescue_note(data.str(), kStem, false, "<p>a</p>", R"({ "id" : 1 })");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->stem, kStem);
  EXPECT_EQ(first->path, (dir / (std::string(kStem) + ".html")).string());
  // The meta text is stored as given. Its odd spacing would be lost if it were parsed and written
  // out again.
  EXPECT_EQ(read_file(dir / (std::string(kStem) + ".json")), R"({ "id" : 1 })");

  auto second = write_rescue_note(data.str(), kStem, false, "<p>b</p>", "{}");
  ASSERT_TRUE(second.ok());
  // Numbering starts at 2: the plain stem counts as the first copy.
  EXPECT_EQ(second->stem, std::string(kStem) + "-2");
  EXPECT_EQ(read_file(dir / (std::string(kStem) + "-2.html")), "<p>b</p>");

  // Encrypted first: the .json of the name keeps a later plain copy off it.
  const std::string other = "20240131T120000_x";
  auto enc = write_rescue_note(data.str(), other, true, "sealed", "{}");
  ASSERT_TRUE(enc.ok());
  // The encrypted flag selects the extension `.enc`, while the meta file is `.json` in both cases.
  EXPECT_EQ(enc->path, (dir / (other + ".enc")).string());
  auto plain = write_rescue_note(data.str(), other, false, "<p>c</p>", "{}");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->stem, other + "-2");

  // A body left without its meta by an earlier failure is passed over too.
  const std::string half = "20240131T120000_half";
  write_file(dir / (half + ".html"), "left over");
  auto after = write_rescue_note(data.str(), half, false, "<p>d</p>", "{}");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->stem, half + "-2");
  // The leftover body keeps its text; the new copy goes under the next number instead.
  EXPECT_EQ(read_file(dir / (half + ".html")), "left over");
}

TEST(RescueNotes, NinetyNineTakenStemsAreExhausted) {
  TempDir data;
  const fs::path dir = data / "rescue" / "notes";
  fs::create_directories(dir);
  write_file(dir / (std::string(kStem) + ".json"), "{}");
  // The bare stem and the numbers 2 to 99 make 99 taken names. A `.json` alone is enough to take
  // one.
  for (int n = 2; n <= 99; ++n) write_file(dir / (std::string(kStem) + "-" + std::to_string(n) + ".json"), "{}");
  EXPECT_EQ(write_rescue_note(data.str(), kStem, true, "x", "{}").status().message(), "rescue_name_exhausted");
  // Running out of names leaves the folder as it was, with no body written.
  EXPECT_EQ(names_in(dir).size(), 99u);
}

TEST(RescueNotes, BadInputMakesNoFolder) {
  TempDir data;
  // One character over the limit: the last line of the test shows that a tail of 100 is still
  // accepted.
  const std::string long_tail(101, 'a');
  struct Case {
    std::string stem, body, meta;
    const char* error;
  };
  // A tail takes neither spaces, dots nor letters outside ASCII. In `2024013T1120000_a` the length
  // is right but the T sits one place too early. The meta must be a single JSON object, so an
  // array, a string, an unfinished object and two objects in a row are all refused.
  const Case cases[] = {
      {"20240131T120000_", "b", "{}", "rescue_invalid_stem"},
      {"20240131T120000_" + long_tail, "b", "{}", "rescue_invalid_stem"},
      {"20240131T120000_a b", "b", "{}", "rescue_invalid_stem"},
      {"20240131T120000_a.b", "b", "{}", "rescue_invalid_stem"},
      {"20240131T120000_caf\xC3\xA9", "b", "{}", "rescue_invalid_stem"},
      {"20240131t120000_a", "b", "{}", "rescue_invalid_stem"},
      {"2024013T1120000_a", "b", "{}", "rescue_invalid_stem"},
      {"20240131T120000_a", "", "{}", "rescue_empty_body"},
      {"20240131T120000_a", "b", "[]", "rescue_invalid_meta"},
      {"20240131T120000_a", "b", "\"text\"", "rescue_invalid_meta"},
      {"20240131T120000_a", "b", "{", "rescue_invalid_meta"},
      {"20240131T120000_a", "b", "{} {}", "rescue_invalid_meta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_rescue_note(data.str(), c.stem, false, c.body, c.meta).status().message(), c.error) << c.stem;
  }
  // All of these checks come before any folder is made, so not even `rescue` exists.
  EXPECT_TRUE(fs::is_empty(data.path()));
  EXPECT_TRUE(write_rescue_note(data.str(), "20240131T120000_" + std::string(100, 'a'), false, "b", "{}").ok());
}

TEST(NotContentIndexed, VaultChecksDecideAndNothingIsWritten) {
  TempDir tmp;
  fs::create_directories(tmp / "vault");
  fs::create_directories(tmp / "bare");
  // Here manifest.json is a directory, so the name exists but is not a regular file.
  fs::create_directories(tmp / "dirmanifest" / "manifest.json");
  write_file(tmp / "vault" / "manifest.json", "{}");
  fs::create_directory_symlink(tmp / "vault", tmp / "linked");
  fs::create_directories(tmp / "linkmanifest");
  fs::create_symlink(tmp / "vault" / "manifest.json", tmp / "linkmanifest" / "manifest.json");
  // Only the plain vault is accepted, and there the answer is kAlreadySet. `linked` and the path
  // through `..` lead to the same folder but are skipped, so the spelling of the path counts and
  // not only its target. A manifest that is a link does not make a vault either.
  const std::pair<std::string, NotIndexedOutcome> cases[] = {
      {(tmp / "vault").string(), NotIndexedOutcome::kAlreadySet},
      {(tmp / "bare").string(), NotIndexedOutcome::kSkipped},
      {(tmp / "dirmanifest").string(), NotIndexedOutcome::kSkipped},
      {(tmp / "linked").string(), NotIndexedOutcome::kSkipped},
      {(tmp / "linkmanifest").string(), NotIndexedOutcome::kSkipped},
      {(tmp / "missing").string(), NotIndexedOutcome::kSkipped},
      {"relative/vault", NotIndexedOutcome::kSkipped},
      {(tmp / "vault" / ".." / "vault").string(), NotIndexedOutcome::kSkipped},
  };
  for (const auto& [path, outcome] : cases) EXPECT_EQ(mark_not_content_indexed(path), outcome) << path;
  // The accepted vault gains no extra file, such as one left from a trial write.
  EXPECT_EQ(names_in(tmp / "vault"), std::set<std::string>{"manifest.json"});
}

}  // namespace
}  // namespace quillmar::folders
