#pragma once
// Real notebook databases in a temporary folder and the clone commands behind the real
// dispatcher, with two registered keys ("ka", "kb") and the in-flight set, for the tests
// of the clone session, the patch operations and the commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "quillmar/clone/commands.h"
#include "quillmar/clone/preserve_digest.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/migration_in_flight.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone::testing {

namespace fs = std::filesystem;

inline constexpr const char* kKeyA = db::testing::kTestKey;
inline constexpr const char* kKeyB = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A small notes database: two notes, a link, a meta row, an index, a view and a trigger.
inline constexpr const char* kSmallSchema =
    "CREATE TABLE notes(id TEXT PRIMARY KEY, title TEXT, trashed_at INTEGER);"
    "CREATE INDEX notes_title ON notes(title);"
    "CREATE VIEW live_notes AS SELECT id FROM notes WHERE trashed_at IS NULL;"
    "CREATE TRIGGER notes_touch AFTER UPDATE ON notes BEGIN SELECT 1; END;"
    "CREATE TABLE note_links(source_id TEXT, target_id TEXT);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO notes VALUES ('a', 'A', NULL), ('b', 'B', 5);"
    "INSERT INTO note_links VALUES ('b', 'a');"
    "INSERT INTO meta VALUES ('schema', 'x');";

inline std::string key_of(const std::string& id) { return id == "ka" ? kKeyA : id == "kb" ? kKeyB : ""; }

// Writes `<dir>/notes.db` under the key of `key_id` ("" for plain) with `sql` and `version`.
inline void make_db(const fs::path& dir, const std::string& key_id, const std::string& sql, int version) {
  fs::create_directories(dir);
  auto c = db::Connection::open((dir / "notes.db").string(), db::kOpenFlagsCreate);
  ASSERT_TRUE(c.ok()) << c.status().message();
  if (!key_id.empty()) {
    ASSERT_TRUE(db::apply_key(*c, key_of(key_id)).ok());
  }
  ASSERT_TRUE(c->exec(sql + "PRAGMA user_version = " + std::to_string(version) + ";").ok());
}

// A connection on a database file, keyed when `key_id` names a key.
inline db::Connection open_db(const std::string& path, const std::string& key_id) {
  auto c = db::Connection::open_read_only(path, false);
  EXPECT_TRUE(c.ok()) << c.status().message();
  if (!key_id.empty()) {
    EXPECT_TRUE(db::apply_key(*c, key_of(key_id)).ok());
  }
  return std::move(c).value();
}

inline std::string digest_of(const std::string& path, const std::string& key_id) {
  db::Connection c = open_db(path, key_id);
  auto d = compute_preserve_digest(c, "main");
  EXPECT_TRUE(d.ok()) << d.status().message();
  return d.ok() ? *d : "";
}

inline Json ref(const fs::path& path, const std::string& key_id, bool encrypted) {
  return {{"notebook_path", path.string()}, {"notebook_id", key_id}, {"encrypted", encrypted}};
}

// The clone file and its companions present in a folder.
inline std::set<std::string> clone_files(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("notes.db.clone.tmp")) out.insert(name);
  }
  return out;
}

struct CloneFixture {
  CloneFixture() {
    nb.states.manage(std::make_shared<keys::NotebookKeyIndex>());
    nb.states.manage(std::make_shared<preserve::MigrationInFlight>());
    auto keys = nb.states.get<keys::NotebookKeyIndex>().state.lock();
    for (const char* id : {"ka", "kb"})
      (*keys)->entries.emplace(id, keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(key_of(id)), {}});
  }

  // A reserved destination folder: `.migrating` and in flight.
  fs::path dest(const std::string& name, bool migrating = true, bool in_flight = true) {
    const fs::path d = root / name;
    fs::create_directories(d);
    if (migrating) quillmar::testing::write_file(d / ".migrating", "");
    if (in_flight) {
      EXPECT_TRUE(preserve::in_flight_add(nb.states.get<preserve::MigrationInFlight>(), d.string()).ok());
    }
    return d;
  }

  // The reply text ("err:..." for an error) of a call with JSON arguments.
  std::string call(const std::string& cmd, const Json& args) { return nb.call(cmd, json::dump(args)); }
  Json ok(const std::string& cmd, const Json& args) {
    const std::string r = call(cmd, args);
    EXPECT_FALSE(r.starts_with("err:")) << cmd << ": " << r;
    return r.starts_with("err:") ? Json() : Json::parse(r);
  }

  // Begins a clone of `src` into `dest` with the source's own digest unless one is given.
  std::string begin(const Json& src, const Json& dest, const std::string& digest) {
    return call("notes_db_clone_begin", {{"src", src}, {"dest", dest}, {"expectedDigest", digest}});
  }

  quillmar::testing::TempDir root;
  db::testing::TestNotebook nb{[](shell::CommandTable& t) { register_clone_commands(t); }};
};

}  // namespace quillmar::clone::testing
