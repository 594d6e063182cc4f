// Opening, keying and migrating real SQLCipher files in temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/schema.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

// 64 hex digits. The letters among them matter to the key test, where upper-casing has to change
// the text.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Without a key the request asks for a plain database. With create false, a missing notes.db is an
// error instead of a new file.
OpenNotesDbRequest request(const std::string& folder, std::optional<std::string> key, bool create = true) {
  std::optional<crypto::SecretBytes> secret;
  if (key) secret = crypto::SecretBytes::from_text(*key);
  return {folder + "/notes.db", folder + "/notes.db-wal", folder + "/notes.db-shm", std::move(secret), create, nullptr};
}

// Opens the file with the key but without open_notes_db, so no migration runs. Tests use it to
// plant a file of an old version, or to see what a failed open left behind.
Connection raw_keyed(const std::string& path) {
  auto c = Connection::open(path, kOpenFlagsCreate);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(apply_key(*c, kKey).ok());
  return std::move(c).value();
}

// Gives each object as "type:name". The filter leaves out SQLite's own entries, such as the
// sqlite_autoindex_ indexes it makes for TEXT primary keys.
std::set<std::string> schema_objects(Connection& c) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st.ok());
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("PRAGMA table_info(" + table + ")");
  while (*st->step()) out.push_back(*st->text(1));
  return out;
}

// Compared as a whole set, so a leftover table or index fails a test just as a missing one does. A
// new schema object has to be added here too.
const std::set<std::string> kV18Objects = {"table:notes",
                                           "table:note_custom_order",
                                           "table:folios",
                                           "table:diary_labels",
                                           "table:facet_definitions",
                                           "table:note_links",
                                           "table:migration_excluded_notes",
                                           "table:meta",
                                           "index:idx_note_custom_order_scope",
                                           "index:idx_folios_parent_sort",
                                           "index:idx_notes_updated_at",
                                           "index:idx_notes_created_at",
                                           "index:idx_notes_theme",
                                           "index:idx_notes_scheduled_at",
                                           "index:idx_notes_thumbnail_resource_id",
                                           "index:idx_note_links_target",
                                           "index:idx_notes_shard_num",
                                           "index:idx_notes_active_updated",
                                           "index:idx_notes_active_created",
                                           "index:idx_facet_definitions_notebook"};

// The DDL a version-1 file was made with: the eleven base columns.
const char* kV1Ddl =
    "CREATE TABLE notes (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '{}', "
    "tags TEXT NOT NULL DEFAULT '[]', theme TEXT NOT NULL DEFAULT 'default', is_pinned INTEGER NOT NULL DEFAULT 0, "
    "folio_id TEXT, sort_order INTEGER, thumbnail_src TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "PRAGMA user_version = 1;";

// What versions 2..12 added on top of version 1, as those versions' files hold it.
const char* kV12Extra =
    "ALTER TABLE notes ADD COLUMN preview TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE notes ADD COLUMN member_folio_ids TEXT;ALTER TABLE notes ADD COLUMN line_spacing TEXT;"
    "ALTER TABLE notes ADD COLUMN is_liked INTEGER;ALTER TABLE notes ADD COLUMN is_bookmarked INTEGER;"
    "ALTER TABLE notes ADD COLUMN label_ids TEXT;ALTER TABLE notes ADD COLUMN facet_values TEXT;"
    "ALTER TABLE notes ADD COLUMN noteinfo_backfilled INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE notes ADD COLUMN thumbnail_resource_id TEXT;ALTER TABLE notes ADD COLUMN thumbnail_mime TEXT;"
    "ALTER TABLE notes ADD COLUMN encrypted_resources TEXT;ALTER TABLE notes ADD COLUMN encrypted_resource_folders "
    "TEXT;"
    "ALTER TABLE notes ADD COLUMN diary_pinned_at TEXT;ALTER TABLE notes ADD COLUMN scheduled_at TEXT;"
    "CREATE TABLE note_custom_order(note_id TEXT NOT NULL, scope TEXT NOT NULL, sort_order INTEGER NOT NULL, "
    "PRIMARY KEY(note_id, scope));"
    "CREATE TABLE folios (id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', "
    "parent_id TEXT, emoji TEXT, color TEXT, pinned_note_ids TEXT, encrypted_name_nonce TEXT, "
    "encrypted_name_ciphertext TEXT, encrypted_emoji_nonce TEXT, encrypted_emoji_ciphertext TEXT, "
    "sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE note_links(source_id TEXT NOT NULL, target_id TEXT NOT NULL, PRIMARY KEY(source_id, target_id));"
    "ALTER TABLE notes ADD COLUMN shard_num INTEGER NOT NULL DEFAULT 1;"
    "CREATE INDEX idx_note_custom_order_scope ON note_custom_order(scope, sort_order);"
    "CREATE INDEX idx_folios_parent_sort ON folios(parent_id, sort_order);"
    "CREATE TABLE diary_labels (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', color TEXT, "
    "created_at TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX idx_notes_updated_at ON notes(updated_at);CREATE INDEX idx_notes_created_at ON notes(created_at);"
    "CREATE INDEX idx_notes_theme ON notes(theme);CREATE INDEX idx_notes_scheduled_at ON notes(scheduled_at);"
    "CREATE INDEX idx_notes_thumbnail_resource_id ON notes(thumbnail_resource_id);"
    "CREATE INDEX idx_note_links_target ON note_links(target_id);"
    "CREATE INDEX idx_notes_shard_num ON notes(shard_num);"
    "INSERT INTO folios (id, name) VALUES ('f1', 'Folio');"
    "PRAGMA user_version = 12;";

// Reads the integer SQLite keeps in the database header for the application's use. Setting it is
// transactional, so it rolls back together with a failed migration step.
std::int64_t user_version(Connection& c) { return *c.query_int64("PRAGMA user_version"); }

TEST(OpenNotesDb, FreshKeyedFileGetsWholeSchemaInWalMode) {
  testing::TempDir dir;
  auto entry = open_notes_db(request(dir.str(), kKey));
  ASSERT_TRUE(entry.ok()) << entry.status().message();
  auto g = (*entry)->writer->lock();
  Connection& w = *g.connection();
  EXPECT_EQ(schema_objects(w), kV18Objects);
  EXPECT_EQ(user_version(w), 18);
  EXPECT_EQ(*w.query_text("PRAGMA journal_mode"), "wal");
  // Zero turns off SQLite's automatic checkpoints, so the log keeps growing until something asks
  // for a checkpoint.
  EXPECT_EQ(*w.query_int64("PRAGMA wal_autocheckpoint"), 0);
  // The version is stored twice, as the header integer and as text in meta, and the two must
  // agree.
  EXPECT_EQ(*w.query_text("SELECT value FROM meta WHERE key='schema_version'"), "18");
  // Compared as a vector, so the order of the columns counts as well as their names.
  std::vector<std::string> expected(known_note_columns().begin(), known_note_columns().end());
  EXPECT_EQ(columns(w, "notes"), expected);
  // The 14 columns that kV12Extra gives folios, plus view_mode, sort_mode and trashed_at.
  EXPECT_EQ(columns(w, "folios").size(), 17u);
  EXPECT_EQ((*entry)->readers.size(), 2u);
  ASSERT_TRUE((*entry)->key_hex.has_value());
  EXPECT_EQ(crypto::as_text(*(*entry)->key_hex), kKey);
  EXPECT_FALSE((*entry)->future_version);
}

TEST(OpenNotesDb, OldVersionsMigrateStepByStepKeepingRows) {
  // Starts once from the bare version 1 and once from version 12, so both the early and the late
  // migration steps meet an existing row.
  for (bool from12 : {false, true}) {
    testing::TempDir dir;
    {
      // The block closes this connection before open_notes_db opens the same file.
      Connection c = raw_keyed(dir.str() + "/notes.db");
      ASSERT_TRUE(c.exec(kV1Ddl).ok());
      if (from12) {
        ASSERT_TRUE(c.exec(kV12Extra).ok());
      }
      ASSERT_TRUE(c.exec("INSERT INTO notes (id, title, created_at, updated_at) VALUES ('n1', 'kept', 1, 2)").ok());
    }
    auto entry = open_notes_db(request(dir.str(), kKey, false));
    ASSERT_TRUE(entry.ok()) << entry.status().message();
    auto g = (*entry)->writer->lock();
    Connection& w = *g.connection();
    EXPECT_EQ(user_version(w), 18);
    EXPECT_EQ(schema_objects(w), kV18Objects) << "from12=" << from12;
    // A migrated file must end with the same column order as a fresh one. A migration step that
    // adds columns in another order than the fresh schema lists them would fail here.
    std::vector<std::string> expected(known_note_columns().begin(), known_note_columns().end());
    EXPECT_EQ(columns(w, "notes"), expected);
    EXPECT_EQ(columns(w, "folios").back(), "trashed_at");
    EXPECT_EQ(*w.query_text("SELECT title FROM notes WHERE id='n1'"), "kept");
    // From version 1 the row is older than the shard_num column, so its 1 comes from the
    // migration. From version 12 it comes from the column's default at insert.
    EXPECT_EQ(*w.query_int64("SELECT shard_num FROM notes WHERE id='n1'"), 1);
    if (from12) {
      EXPECT_EQ(*w.query_text("SELECT name FROM folios WHERE id='f1'"), "Folio");
    }
  }
}

TEST(OpenNotesDb, FailedMigrationStepLeavesOldVersionAndReopens) {
  testing::TempDir dir;
  {
    Connection c = raw_keyed(dir.str() + "/notes.db");
    ASSERT_TRUE(c.exec(kV1Ddl).ok());
  }
  // Makes a migration step fail on purpose, so the open has to give up on a file still at version
  // 1.
  os::arm_fault("notes_db.migrate_step", os::FaultAction::kFail);
  auto failed = open_notes_db(request(dir.str(), kKey, false));
  // Disarmed before the assertion, because a failing ASSERT returns at once and would leave the
  // fault armed for later tests.
  os::disarm_all_faults();
  ASSERT_FALSE(failed.ok());
  {
    Connection c = raw_keyed(dir.str() + "/notes.db");
    // The version number must go back with the columns. If it stayed raised, the next open would
    // skip a step whose changes are gone.
    EXPECT_EQ(user_version(c), 1);
    EXPECT_EQ(columns(c, "notes").size(), 11u);  // step 2's ALTER was rolled back
  }
  // The same file now migrates all the way, so the failed attempt left nothing that blocks a
  // retry.
  auto again = open_notes_db(request(dir.str(), kKey, false));
  ASSERT_TRUE(again.ok()) << again.status().message();
  auto g = (*again)->writer->lock();
  EXPECT_EQ(user_version(*g.connection()), 18);
}

TEST(OpenNotesDb, RefusesWrongAndMalformedKeysAndMissingFile) {
  testing::TempDir dir;
  // The entry is a temporary that is dropped at the end of this statement. Its purpose is to leave
  // a keyed notes.db on disk.
  ASSERT_TRUE(open_notes_db(request(dir.str(), kKey)).ok());
  std::string wrong = kKey;
  // Still 64 hex digits, so the key passes the format check and is refused only when SQLCipher
  // cannot read the file with it.
  wrong[0] = '9';
  auto r = open_notes_db(request(dir.str(), wrong, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "file is not a database");
  // One digit short (63), one too many (65), and the right length of 64 with a letter that is not
  // hex. Each must be refused for its format before the file is tried.
  for (std::string bad : {kKey.substr(1), kKey + "0", "g" + kKey.substr(1)}) {
    auto b = open_notes_db(request(dir.str(), bad, false));
    EXPECT_EQ(b.status().message(), "invalid_master_key_format");
  }
  testing::TempDir empty;
  EXPECT_EQ(open_notes_db(request(empty.str(), kKey, false)).status().message(), "notes_db_missing");
  std::string upper = kKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex case does not change the bytes, so the upper-case spelling opens the file made with the
  // lower-case one.
  EXPECT_TRUE(open_notes_db(request(dir.str(), upper, false)).ok());
}

TEST(OpenNotesDb, ReadersCannotWrite) {
  testing::TempDir dir;
  auto entry = open_notes_db(request(dir.str(), std::nullopt));
  ASSERT_TRUE(entry.ok());
  auto g = (*entry)->readers[0]->lock();
  // Checks the text as well as the failure, so that an error for another reason, such as a missing
  // meta table, does not pass.
  Status s = g.connection()->exec("INSERT INTO meta (key, value) VALUES ('x', 'y')");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("readonly"), std::string::npos) << s.message();
}

TEST(OpenNotesDb, FolderNamesThatLookLikeUrisOpenAsFolders) {
  testing::TempDir dir;
  // In a SQLite URI "?" starts the parameters, "#" starts a fragment and "%20" means a space. A
  // path pasted into a URI unescaped would open another file, or with mode=ro could not create
  // one.
  for (std::string name : {"file:book", "file:x?mode=ro", "a?b#c%20d"}) {
    std::string folder = dir.str() + "/" + name;
    std::filesystem::create_directories(folder);
    auto entry = open_notes_db(request(folder, kKey));
    ASSERT_TRUE(entry.ok()) << name << ": " << entry.status().message();
    EXPECT_TRUE(std::filesystem::exists(folder + "/notes.db")) << name;
  }
  // Nothing was created beside the folders under another spelling.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // An exact match, so a stray folder or file made from a cut or decoded name, such as "a", would
  // show up.
  EXPECT_EQ(names, (std::set<std::string>{"file:book", "file:x?mode=ro", "a?b#c%20d"}));
}

TEST(OpenNotesDb, Version18WithoutFolioTrashGainsItAndVersion13KeepsItsTrashColumn) {
  testing::TempDir dir;
  ASSERT_TRUE(open_notes_db(request(dir.str(), kKey)).ok());
  {
    Connection c = raw_keyed(dir.str() + "/notes.db");
    // Dropping the column leaves user_version at 18. The number alone therefore says nothing is
    // missing, and the open has to look at the columns to restore it.
    ASSERT_TRUE(c.exec("ALTER TABLE folios DROP COLUMN trashed_at;").ok());
  }
  auto entry = open_notes_db(request(dir.str(), kKey, false));
  ASSERT_TRUE(entry.ok()) << entry.status().message();
  {
    auto g = (*entry)->writer->lock();
    EXPECT_EQ(columns(*g.connection(), "folios").back(), "trashed_at");
    EXPECT_EQ(user_version(*g.connection()), 18);
  }
  testing::TempDir v13;
  {
    Connection c = raw_keyed(v13.str() + "/notes.db");
    ASSERT_TRUE(c.exec(kV1Ddl).ok());
    ASSERT_TRUE(c.exec(kV12Extra).ok());
    // This version 13 already has trashed_at on notes but not on folios. Adding it to notes a
    // second time would fail with a duplicate column error.
    ASSERT_TRUE(c.exec("ALTER TABLE folios ADD COLUMN view_mode TEXT;ALTER TABLE folios ADD COLUMN sort_mode TEXT;"
                       "ALTER TABLE notes ADD COLUMN trashed_at INTEGER; PRAGMA user_version = 13;")
                    .ok());
  }
  auto e13 = open_notes_db(request(v13.str(), kKey, false));
  ASSERT_TRUE(e13.ok()) << e13.status().message();
  auto g = (*e13)->writer->lock();
  EXPECT_EQ(schema_objects(*g.connection()), kV18Objects);
  // 11 base columns, 15 from kV12Extra and trashed_at make 27, so the migration adds exactly one
  // more.
  EXPECT_EQ(columns(*g.connection(), "notes").size(), 28u);
}

TEST(OpenNotesDb, FutureVersionOpensReadOnlyOrIsRefused) {
  testing::TempDir dir;
  {
    Connection c = raw_keyed(dir.str() + "/notes.db");
    // 21 is above the 18 this code knows, and the table has a lone id column, so the file must
    // open without the usual columns.
    ASSERT_TRUE(c.exec("CREATE TABLE notes (id TEXT); PRAGMA user_version = 21;").ok());
  }
  auto entry = open_notes_db(request(dir.str(), kKey, false));
  ASSERT_TRUE(entry.ok()) << entry.status().message();
  // The entry carries the version it found, where a file of a known version leaves this field
  // empty.
  EXPECT_EQ((*entry)->future_version, 21);
  auto g = (*entry)->writer->lock();
  // query_only makes even the writer refuse changes, so an unknown newer layout is not written to.
  EXPECT_EQ(*g.connection()->query_int64("PRAGMA query_only"), 1);
  // No meta table appeared, so neither the migration nor the schema setup touched the newer file.
  EXPECT_EQ(*g.connection()->query_int64("SELECT count(*) FROM sqlite_master WHERE name='meta'"), 0);
}

}  // namespace
}  // namespace quillmar::db
