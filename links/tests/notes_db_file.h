/*
 * Gives each test its own encrypted notebook database on disk, so that link queries run against
 * real SQLite rather than a mock. Constructing the fixture opens a file in a new temp folder,
 * applies the key, switches to WAL and creates the tables; the key has to come before the other
 * statements. Tests then fill it through the note helper or raw SQL and lend its one connection to
 * the code under test. Failed setup steps are reported as test failures, not exceptions.
 */
#pragma once
// A keyed notes.db in a temp folder with the tables the diary and link queries read,
// declared as a current notebook declares them, and helpers that store notes by bound
// parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/records/folio_records.h"
#include "quillmar/testsupport/temp_dir.h"

// Row comparison for the expectations of the tests.
namespace quillmar::records {
// Placed in the namespace of the record so that argument-dependent lookup finds it from inside the
// matcher templates.
inline bool operator==(const NoteLinkRow& a, const NoteLinkRow& b) {
  return a.source_id == b.source_id && a.target_id == b.target_id;
}
}  // namespace quillmar::records

namespace quillmar::links::testing {

inline constexpr const char* kTestKey =
    "PRAGMA key = \"x'5A1C0FFEE0DDBA11C0DE2B4D6E8F10325476989ABCDEF0123456789ABCDEF012'\";";

// The composite primary key allows each pair once. No foreign key ties note_links to notes, which
// lets tests store links to ids without a note.
inline constexpr const char* kNotesSchema = R"sql(
CREATE TABLE IF NOT EXISTS notes(
  id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '{}',
  tags TEXT NOT NULL DEFAULT '[]', theme TEXT NOT NULL DEFAULT 'default', is_pinned INTEGER NOT NULL DEFAULT 0,
  folio_id TEXT, sort_order INTEGER, thumbnail_src TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  preview TEXT NOT NULL DEFAULT '', member_folio_ids TEXT, line_spacing TEXT, is_liked INTEGER,
  is_bookmarked INTEGER, label_ids TEXT, facet_values TEXT, noteinfo_backfilled INTEGER NOT NULL DEFAULT 0,
  thumbnail_resource_id TEXT, thumbnail_mime TEXT, encrypted_resources TEXT, encrypted_resource_folders TEXT,
  diary_pinned_at TEXT, scheduled_at TEXT, shard_num INTEGER NOT NULL DEFAULT 1, trashed_at INTEGER,
  thumbnail_explicit INTEGER);
CREATE TABLE IF NOT EXISTS note_links(source_id TEXT NOT NULL, target_id TEXT NOT NULL, PRIMARY KEY(source_id, target_id));
CREATE INDEX IF NOT EXISTS idx_note_links_target ON note_links(target_id);
)sql";

// An unset optional is stored as NULL, so a note without trashed_at is live.
struct Note {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> trashed_at;
  std::optional<std::string> scheduled_at;
  std::string title;
  std::string preview;
};

// ASSERT_TRUE returns from this function only; the caller carries on after a failure, which is why
// the SQL is printed too.
inline void exec_ok(db::Connection& c, const std::string& sql) {
  Status st = c.exec(sql);
  ASSERT_TRUE(st.ok()) << st.message() << "\n" << sql;
}

// When opening fails, the caller gets a default-constructed connection and a recorded failure.
inline db::Connection open_keyed(const std::string& path) {
  auto c = db::Connection::open(path, db::kOpenFlagsCreate);
  EXPECT_TRUE(c.ok()) << c.status().message();
  if (!c.ok()) return db::Connection();
  exec_ok(*c, kTestKey);
  return std::move(*c);
}

class NotesDbFile {
 public:
  NotesDbFile() : path_((dir_ / "notes.db").string()), db_(open_keyed(path_)) {
    exec_ok(db_, "PRAGMA journal_mode = WAL;");
    exec_ok(db_, kNotesSchema);
  }
  NotesDbFile(const NotesDbFile&) = delete;
  NotesDbFile& operator=(const NotesDbFile&) = delete;

  db::Connection& db() { return db_; }
  const std::string& path() const { return path_; }
  const quillmar::testing::TempDir& dir() const { return dir_; }

  // Columns not named here take the schema defaults, such as '{}' for content and 1 for shard_num.
  // A repeated id breaks the primary key and fails the test.
  void add(const Note& n) {
    auto st = db_.prepare(
        "INSERT INTO notes(id, title, preview, created_at, updated_at, trashed_at, scheduled_at)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(st.ok()) << st.status().message();
    ASSERT_TRUE(st->bind_text(1, n.id).ok());
    ASSERT_TRUE(st->bind_text(2, n.title).ok());
    ASSERT_TRUE(st->bind_text(3, n.preview).ok());
    ASSERT_TRUE(st->bind_int64(4, n.created_at).ok());
    ASSERT_TRUE(st->bind_int64(5, n.updated_at).ok());
    ASSERT_TRUE(st->bind_optional_int64(6, n.trashed_at).ok());
    ASSERT_TRUE(st->bind_optional_text(7, n.scheduled_at).ok());
    Status ran = st->run();
    EXPECT_TRUE(ran.ok()) << ran.message();
  }
  void exec(const std::string& sql) { exec_ok(db_, sql); }

 private:
  // Declaration order matters: the folder must exist before path_ is built and db_ opened, and
  // destruction in reverse drops the connection before the folder.
  quillmar::testing::TempDir dir_;
  std::string path_;
  db::Connection db_;
};

}  // namespace quillmar::links::testing
