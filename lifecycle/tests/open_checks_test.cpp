// The open-time checks against real notebook folders.
#include "quillmar/lifecycle/open_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::lifecycle {
namespace {

using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// A copy name is "notes.db.corrupt" followed by either a dash, eight date digits, a dash, six time
// digits and at most one numeric counter, or a dot and a number. The match is case sensitive and
// covers the whole name.
TEST(CorruptCopyName, Forms) {
  for (const char* yes :
       {"notes.db.corrupt-20240102-030405", "notes.db.corrupt-20240102-030405-12", "notes.db.corrupt.7"})
    EXPECT_TRUE(is_corrupt_copy_name(yes)) << yes;
  // Each of these misses by one detail: a T between date and time, seven date digits, a dash with
  // no counter after it, a path separator after a valid name, or a second counter.
  for (const char* no : {"notes.db.corrupt-20240102T030405", "notes.db.corrupt-2024010-030405",
                         "notes.db.corrupt-20240102-030405-", "Notes.db.corrupt-20240102-030405", "notes.db.corrupt-",
                         "notes.db.corrupt.", "notes.db.corrupt.7/x", "notes.db.corrupt-20240102-030405-1-2"})
    EXPECT_FALSE(is_corrupt_copy_name(no)) << no;
}

TEST(KeylessOpen, VerdictsFromNotebookInfoAndBody) {
  struct Case {
    const char* info;  // null: no .notebookinfo
    const char* bak;
    const char* db;  // null: no notes.db
    // An empty optional means that opening without a key is not refused.
    std::optional<std::string> want;
  };
  // The explicit length of 20 (15 letters, the NUL, then "rest") keeps the bytes from the NUL on,
  // which a plain C string would drop.
  const std::string sqlite_header("SQLite format 3\0rest", 20);
  // The .bak copy decides only where .notebookinfo is missing. A readable info with a null
  // encryption passes even over a garbage body, and an empty notes.db gives the same answer as
  // none.
  const Case cases[] = {
      {nullptr, R"({"encryption":{"v":1}})", nullptr, "encrypted_notebookinfo"},
      {R"({"encryption":null})", nullptr, "garbage", std::nullopt},
      {nullptr, nullptr, nullptr, "absent_no_db"},
      {nullptr, nullptr, "", "absent_no_db"},
      {nullptr, nullptr, "\x01\x02 encrypted body bytes...", "non_sqlite_header"},
      {nullptr, nullptr, sqlite_header.c_str(), std::nullopt},
      {"not json", nullptr, nullptr, "unreadable_no_db"},
  };
  for (const auto& c : cases) {
    // Each case needs its own folder, because an encrypted verdict is remembered per folder.
    TempDir dir;
    if (c.info) write_file(dir / ".notebookinfo", c.info);
    if (c.bak) write_file(dir / ".notebookinfo.bak", c.bak);
    // This compares pointers, not text: only the row that points into sqlite_header is written
    // from the full string. Through the C string its file would end after 15 bytes, one short of
    // the whole header.
    if (c.db) write_file(dir / "notes.db", c.db == sqlite_header.c_str() ? sqlite_header : std::string(c.db));
    EXPECT_EQ(keyless_open_refusal(dir.str()), c.want) << (c.info ? c.info : "-") << " " << (c.db ? "db" : "-");
  }
}

TEST(KeylessOpen, EncryptedVerdictIsCachedUntilForgotten) {
  TempDir dir;
  write_file(dir / ".notebookinfo", R"({"encryption":{"v":1}})");
  EXPECT_EQ(keyless_open_refusal(dir.str()), "encrypted_notebookinfo");
  write_file(dir / ".notebookinfo", R"({})");
  EXPECT_EQ(keyless_open_refusal(dir.str()), "encrypted_notebookinfo");
  forget_notebook_encryption_verdict(dir.str());
  // Once forgotten, the folder is read again, and an info without encryption passes although there
  // is no notes.db.
  EXPECT_EQ(keyless_open_refusal(dir.str()), std::nullopt);
}

TEST(QuarantineCheck, CopyCountsOnlyWhileNotesDbIsMissing) {
  TempDir dir;
  write_file(dir / "notes.db.corrupt-20240102-030405", "x");
  EXPECT_EQ(quarantine_check(dir.str()), "quarantine_present");
  write_file(dir / "notes.db", "x");
  EXPECT_EQ(quarantine_check(dir.str()), std::nullopt);
  TempDir other;
  // A directory with a matching name is not a quarantined copy, even while notes.db is missing.
  std::filesystem::create_directory(other / "notes.db.corrupt.7");
  EXPECT_EQ(quarantine_check(other.str()), std::nullopt);
}

TEST(InspectFolder, TracesInListingOrderAndRefusals) {
  TempDir dir;
  EXPECT_EQ(inspect_notebook_folder(dir.str(), false, false).error, "notes_db_missing");
  EXPECT_EQ(inspect_notebook_folder(dir.str(), true, false).error, "notes_db_root_not_writable");
  write_file(dir / ".notebookinfo", "{}");
  write_file(dir / "NOTES.DB-WAL", "");
  write_file(dir / "thumbs.db", "x");
  std::filesystem::create_directory(dir / ".snapshots");
  // None of these entries counts as a trace: an empty log in another case, an unrelated .db file
  // and a .snapshots folder with nothing in it.
  EXPECT_TRUE(inspect_notebook_folder(dir.str(), true, false).allowed);
  write_file(dir / ".orderindex", "x");
  write_file(dir / "notes (1).db", "x");
  write_file(dir / ".snapshots" / "notes-20240101T000000.db", "x");
  auto d = inspect_notebook_folder(dir.str(), true, false);
  EXPECT_EQ(d.error, "notes_db_absent_with_traces");
  // The traces come in directory listing order, which the filesystem chooses, so they are sorted
  // before comparing.
  std::vector<std::string> sorted = d.traces;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"conflict_db", "mirror", "snapshots"}));
  EXPECT_TRUE(inspect_notebook_folder(dir.str(), false, true).allowed);  // a lease skips the traces
}

TEST(BodyKind, Kinds) {
  TempDir dir;
  EXPECT_EQ(notes_db_body_kind((dir / "notes.db").string()), BodyKind::kAbsent);
  write_file(dir / "notes.db", "");
  EXPECT_EQ(notes_db_body_kind((dir / "notes.db").string()), BodyKind::kEmptyFile);
  write_file(dir / "notes.db", "x");
  // One byte that is no database is enough: the kind depends on the file's type and size, not its
  // content.
  EXPECT_EQ(notes_db_body_kind((dir / "notes.db").string()), BodyKind::kNonEmptyFile);
  std::filesystem::create_directory(dir / "d");
  EXPECT_EQ(notes_db_body_kind((dir / "d").string()), BodyKind::kNotPlainFile);
}

}  // namespace
}  // namespace quillmar::lifecycle
