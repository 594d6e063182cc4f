// The stored values of an open notebook (meta, migration status, excluded notes, live ids)
// and the conflict-copy commands, through the real dispatcher on keyed databases.
#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/commands.h"

namespace quillmar::lifecycle {
namespace {

using db::testing::TestNotebook;

// Adds to the test notebook the lifecycle commands and a key index holding one entry, "nb", with
// the test key. Commands given that id find a key; another id, such as "locked" further down, does
// not.
struct Notebook : TestNotebook {
  Notebook() : TestNotebook(register_lifecycle_commands) {
    // The index must be managed first, because the next statement fetches it from the shared
    // states and locks it to insert the entry.
    states.manage(std::make_shared<keys::NotebookKeyIndex>());
    (*states.get<keys::NotebookKeyIndex>().state.lock())
        ->entries.insert_or_assign(
            "nb", keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(db::testing::kTestKey), {"main"}});
  }
  // The arguments are spliced into the SQL as they stand. `trashed` is an SQL expression, so a
  // caller can pass NULL, a number or a quoted text, while `id` and `content` must not contain a
  // single quote. Times are fixed at created 1 and updated 5, which later expectations rely on.
  void note(const std::string& id, const std::string& trashed = "NULL", const std::string& content = "<p>x</p>") {
    exec("INSERT INTO notes(id, title, content, created_at, updated_at, trashed_at) VALUES('" + id + "', 't', '" +
         content + "', 1, 5, " + trashed + ")");
  }
};

TEST(MetaValues, GetSetAndMigrationStatus) {
  Notebook nb;
  // Keys and values are passed as JSON text, quotes included, so a test can also send null.
  auto get = [&](const std::string& key) { return nb.call("notes_db_get_meta_value", nb.args("\"key\":" + key)); };
  auto set = [&](const std::string& key, const std::string& value) {
    return nb.call("notes_db_set_meta_value", nb.args("\"key\":" + key + ",\"value\":" + value));
  };
  auto migrated = [&] { return nb.call("notes_db_check_migration_status", nb.args()); };
  EXPECT_EQ(get("\"never\""), "null");
  EXPECT_EQ(set("\"k\"", "\"one\""), "null");
  // A second write to the same key replaces the first, and the inner quotes must survive both JSON
  // and storage.
  EXPECT_EQ(set("\"k\"", "\"two \\\"q\\\"\""), "null");
  EXPECT_EQ(get("\"k\""), "\"two \\\"q\\\"\"");
  // Keys are compared with case: "K" does not find the value stored under "k".
  EXPECT_EQ(get("\"K\""), "null");
  EXPECT_EQ(set("\"\"", "\"\""), "null");
  EXPECT_EQ(get("\"\""), "\"\"");
  EXPECT_EQ(migrated(), "false");
  // The status counts as complete on an exact match only; a capital letter or a trailing space
  // keeps the answer false.
  for (auto [value, done] :
       {std::pair{"\"Complete\"", "false"}, {"\"complete \"", "false"}, {"\"complete\"", "true"}}) {
    EXPECT_EQ(set("\"migration_status\"", value), "null");
    EXPECT_EQ(migrated(), done) << value;
  }
  // Puts back a status that is not complete, so the mark has something to overwrite. Marking twice
  // must succeed both times.
  EXPECT_EQ(set("\"migration_status\"", "\"x\""), "null");
  EXPECT_EQ(nb.call("notes_db_mark_migration_complete", nb.args()), "null");
  EXPECT_EQ(nb.call("notes_db_mark_migration_complete", nb.args()), "null");
  EXPECT_EQ(migrated(), "true");
  // A null value is refused as an argument and does not act as a delete. `rfind(prefix, 0) == 0`
  // is a starts-with check, which leaves the rest of the message free to vary.
  EXPECT_EQ(nb.call("notes_db_set_meta_value", nb.args("\"key\":\"k\",\"value\":null")).rfind("err:invalid args", 0),
            0u);
  // Once closed, the commands answer with an error and do not reopen the notebook by themselves.
  EXPECT_EQ(nb.call("notes_db_close", nb.args()), "null");
  EXPECT_EQ(get("\"k\""), "err:DB not open");
  EXPECT_EQ(migrated(), "err:DB not open");
}

TEST(ExcludedNotes, UpsertLoadDeleteAllOrNothing) {
  Notebook nb;
  auto load = [&] { return nb.call("notes_db_load_excluded_notes", nb.args()); };
  auto upsert = [&](const std::string& records) {
    return nb.call("notes_db_upsert_excluded_notes", nb.args("\"records\":" + records));
  };
  EXPECT_EQ(load(), "[]");
  EXPECT_EQ(upsert("[]"), "null");
  // A record may be an object, with keys in any order and `message` left out, or an array in the
  // order note_id, note_path, kind, message, detected_at. The batch holds both forms and names "a"
  // twice.
  EXPECT_EQ(upsert(R"([{"detected_at":"2024-02","note_id":"a","note_path":"p/a","kind":"utf8","message":"m"},)"
                   R"(["b","p/b","decrypt",null,"2024-01"],)"
                   R"({"note_id":"a","note_path":"p/a2","kind":"utf8","detected_at":"2024-03"}])"),
            "null");
  // Ordered by detected_at as text; the later record of "a" won, its message cleared.
  EXPECT_EQ(load(), R"([{"note_id":"b","note_path":"p/b","kind":"decrypt","message":null,"detected_at":"2024-01"},)"
                    R"({"note_id":"a","note_path":"p/a2","kind":"utf8","message":null,"detected_at":"2024-03"}])");
  // Deleting an id that is not stored succeeds like a real delete.
  EXPECT_EQ(nb.call("notes_db_delete_excluded_note", nb.args("\"noteId\":\"nope\"")), "null");
  EXPECT_EQ(nb.call("notes_db_delete_excluded_note", nb.args("\"noteId\":\"b\"")), "null");
  // A batch whose second record fails stores none of them.
  nb.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON migration_excluded_notes WHEN NEW.note_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "c" is inserted without trouble before the trigger refuses "bad", so its absence from the next
  // load shows that the whole batch was rolled back. The trigger's own text reaches the caller.
  EXPECT_EQ(upsert(R"([["c","p","k",null,"1"],["bad","p","k",null,"2"]])"), "err:refused");
  EXPECT_EQ(load(), R"([{"note_id":"a","note_path":"p/a2","kind":"utf8","message":null,"detected_at":"2024-03"}])");
  // Four elements where the array form needs five: refused as an argument error that names
  // `records`.
  EXPECT_EQ(upsert(R"([["c","p","k",null]])").rfind("err:invalid args `records`", 0), 0u);
}

TEST(LiveSnapshot, IdsCountsAndValidation) {
  Notebook nb;
  EXPECT_EQ(nb.call("notes_db_read_live_snapshot", nb.args()), R"({"live_ids":[],"trashed_ids":[],"live_count":0})");
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":0")), "true");
  nb.note("a");
  // A trash time of 0 still means trashed, since the test is for NULL and not for zero. "b"
  // therefore appears among the trashed ids below.
  nb.note("b", "0");
  nb.note("c");
  nb.note("d", "99");
  nb.note("e");
  EXPECT_EQ(nb.call("notes_db_read_live_snapshot", nb.args()),
            R"({"live_ids":["a","c","e"],"trashed_ids":["b","d"],"live_count":3})");
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":3")), "true");
  // Five rows exist but only three are live, and the expected count is compared with the live
  // ones.
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":5")), "false");
  // A negative count is an argument error, not a mere mismatch answered with false.
  EXPECT_EQ(nb.call("notes_db_validate", nb.args("\"expectedCount\":-1")).rfind("err:invalid args", 0), 0u);
  // A trashed_at stored as text fails the whole read, and the writer is left usable.
  nb.note("f", "'2024-01-01'");
  EXPECT_EQ(nb.call("notes_db_read_live_snapshot", nb.args()).rfind("err:Invalid column type", 0), 0u);
  EXPECT_EQ(nb.call("notes_db_mark_migration_complete", nb.args()), "null");
}

// A copy of the live database as a sync client leaves it.
std::string make_copy(Notebook& nb, const std::string& name) {
  // Moves the rows still in the write-ahead log into notes.db. Only that one file is copied, so
  // without this step the copy could lack the latest notes.
  nb.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(nb.path + "/notes.db", nb.path + "/" + name);
  return nb.path + "/" + name;
}

TEST(ConflictCopies, ScanReadsTheCopyOnlyAndNeverWritesBesideIt) {
  Notebook nb;
  nb.note("a");
  nb.note("t", "7");
  make_copy(nb, "notes.db.conflict-local-1");
  auto scan = [&](const std::string& name, const std::string& id) {
    return nb.call("notes_db_scan_conflict",
                   nb.args("\"conflictFilename\":" + json::dump(Json(name)) + ",\"notebookId\":" + id));
  };
  // The copy is encrypted like its source, so the scan needs the key found under "nb".
  std::string rows = scan("notes.db.conflict-local-1", "\"nb\"");
  EXPECT_NE(rows.find(R"({"rows":[{"id":"a","title":"t","updated_at":5,"created_at":1,"content":"<p>x</p>",)"),
            std::string::npos)
      << rows;
  // Trashed notes are part of the scan too: "t" was stored with trash time 7.
  EXPECT_NE(rows.find(R"("id":"t")"), std::string::npos);
  EXPECT_NE(rows.find(R"("unknown_columns":[]})"), std::string::npos);
  // With a null notebook id no key is used, and the encrypted file cannot be read as a database.
  EXPECT_EQ(scan("notes.db.conflict-local-1", "null"), "err:file is not a database");
  EXPECT_EQ(scan("notes.db.conflict-local-1", "\"locked\""), "err:notebook_key_unresolved");
  // Both arguments are bad here, and the key error wins: the key is resolved before the file name
  // is checked. With a null id, as on the next line, the name error shows.
  EXPECT_EQ(scan("a..b", "\"locked\""), "err:notebook_key_unresolved");
  EXPECT_EQ(scan("a..b", "null"), "err:invalid_conflict_filename");
  EXPECT_EQ(scan("sub/x", "null"), "err:invalid_conflict_filename");
  EXPECT_EQ(scan("missing.db", "null"), "err:conflict_db_not_found");

  // A plain copy with its own shape, and a log beside it that is not its own history.
  const std::string plain = nb.path + "/other.db";
  {
    // Closing this only connection at the end of the block checkpoints the log, so note "p" ends
    // up in the main file.
    auto c = db::Connection::open(plain, db::kOpenFlagsCreate);
    ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE notes(id TEXT, title TEXT, content TEXT, created_at "
                        "INTEGER, updated_at INTEGER, preview TEXT, extra_col TEXT); INSERT INTO notes VALUES('p', "
                        "'T', 'c', 1, 2, 'pv', 'x')")
                    .ok());
  }
  {
    auto c = db::Connection::open(plain, db::kOpenFlagsNoCreate);
    // Keeps the next insert in the -wal file alone; a normal last close would fold it into the
    // main file and delete the log.
    ASSERT_TRUE(c->set_no_checkpoint_on_close(true).ok());
    ASSERT_TRUE(c->exec("INSERT INTO notes VALUES('only-in-log', 'T', 'c', 1, 2, '', '')").ok());
  }
  ASSERT_TRUE(std::filesystem::exists(plain + "-wal"));
  // With the -shm file gone, finding one after the scan would reveal that the scan had opened the
  // log beside the copy.
  std::filesystem::remove(plain + "-shm");
  const auto log_size = std::filesystem::file_size(plain + "-wal");
  rows = scan("other.db", "null");
  EXPECT_NE(rows.find(R"("id":"p")"), std::string::npos) << rows;
  // The table has no such column, and the scan reports it as null instead of failing.
  EXPECT_NE(rows.find(R"("diary_pinned_at":null)"), std::string::npos);
  EXPECT_EQ(rows.find("only-in-log"), std::string::npos);
  EXPECT_NE(rows.find(R"("unknown_columns":["extra_col"]})"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(plain + "-wal"), log_size);
  EXPECT_FALSE(std::filesystem::exists(plain + "-shm"));
  // A key applied to a plain file fails with the same error as an encrypted file read without one.
  EXPECT_EQ(scan("other.db", "\"nb\""), "err:file is not a database");

  {
    auto c = db::Connection::open(nb.path + "/empty.db", db::kOpenFlagsCreate);
    ASSERT_TRUE(c->exec("CREATE TABLE x(a)").ok());
  }
  EXPECT_EQ(scan("empty.db", "null"), "err:conflict_db_no_notes_table");
}

TEST(ConflictCopies, AdoptWritesOnlyOverAnUnchangedBase) {
  Notebook nb;
  nb.note("a");
  // Gives both resource columns a value, so the test can tell a kept column from a replaced one.
  nb.exec("UPDATE notes SET encrypted_resources = 'r0', encrypted_resource_folders = 'f0' WHERE id = 'a'");
  // SHA-256 of "<p>x</p>" and of "<p>new</p>", computed outside the program.
  const std::string base = "31d8e07ec305ac4e2515d1f0b1c8c603b3858044eb7d97807d6d0970838cb0be";
  const std::string new_hash = "0e930c34fc8ed8f6adfab6ca883e2f133e79c1ba057017c6b996955a5105ef0a";
  // Each call sends null for the resources and "f1" for the folders. `expect` is raw JSON, so each
  // case chooses its own conditions.
  auto adopt = [&](const std::string& id, const std::string& content, const std::string& expect) {
    return nb.call("notes_db_adopt_conflict_content_if_base",
                   nb.args("\"noteId\":\"" + id + "\",\"title\":\"T2\",\"content\":" + json::dump(Json(content)) +
                           ",\"updatedAt\":9,\"encryptedResources\":null,\"encryptedResourceFolders\":\"f1\","
                           "\"expect\":" +
                           expect));
  };
  // In SQL, `||` yields NULL when one part is NULL, so a column wrongly cleared would spoil the
  // whole text.
  auto row = [&] {
    return db::with_read_connection(nb.pool(), nb.path, std::nullopt, [](db::Connection& c) {
      return c.query_text(
          "SELECT title || '|' || content || '|' || updated_at || '|' || encrypted_resources || '|' || "
          "encrypted_resource_folders FROM notes WHERE id = 'a'");
    });
  };
  const std::string with_base = "{\"content_sha256\":\"" + base + "\"}";
  // The base hash matches, yet content that is exactly this marker is refused.
  EXPECT_EQ(adopt("a", "<!--quillmar:unrecoverable-->", with_base), "\"other\"");
  // A null hash matches nothing, even with the right `updated_at` beside it. In the next case the
  // hash is right but 4 is not the stored 5: every condition given must hold.
  EXPECT_EQ(adopt("a", "<p>new</p>", "{\"content_sha256\":null,\"updated_at\":5}"), "\"other\"");
  EXPECT_EQ(adopt("a", "<p>new</p>", "{\"content_sha256\":\"" + base + "\",\"updated_at\":4}"), "\"other\"");
  EXPECT_EQ(adopt("ghost", "<p>new</p>", with_base), "\"other\"");
  EXPECT_EQ(*row(), "t|<p>x</p>|5|r0|f0");
  EXPECT_EQ(adopt("a", "<p>new</p>", with_base), "\"written\"");
  // The null argument left "r0" in place, while "f1" replaced "f0".
  EXPECT_EQ(*row(), "T2|<p>new</p>|9|r0|f1");
  // The stored content now hashes to `new_hash`, so the old base no longer matches.
  EXPECT_EQ(adopt("a", "<p>newer</p>", with_base), "\"other\"");
  // One newline after the marker makes it ordinary content, which is written.
  EXPECT_EQ(adopt("a", "<!--quillmar:unrecoverable-->\n", "{\"content_sha256\":\"" + new_hash + "\"}"), "\"written\"");
  EXPECT_EQ(adopt("a", "x", "null").rfind("err:invalid args `expect`", 0), 0u);
}

}  // namespace
}  // namespace quillmar::lifecycle
