// The inspection report on real files: the counts and lists of what a conversion needs,
// and the three read-only commands behind the real dispatcher on a keyed notebook that is
// open in the pool with a live log, plain files beside it, and every refusal in its order.
#include "quillmar/clone/inspect_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "quillmar/clone/commands.h"
#include "quillmar/clone/preserve_digest.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db_testing/test_notebook.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

Result<records::DbInspectReport> inspect_sql(const std::string& sql) {
  TempDir dir;
  auto c = db::Connection::open((dir / "notes.db").string(), db::kOpenFlagsCreate);
  if (!c.ok()) return c.status();
  QM_TRY(c->exec(sql));
  return inspect_db(*c);
}

// The report without its schema and digest, which other tests cover.
std::string counts_of(const records::DbInspectReport& r) {
  Json j = Json::parse(json::to_text(r));
  j.erase("schema");
  j.erase("digest");
  return j.dump();
}

TEST(InspectDb, CountsAndListsByExactNames) {
  struct Case {
    const char* name;
    std::string sql;
    std::string want;  // the report's members after `digest`
  } cases[] = {
      {"no user tables", "PRAGMA user_version = 4;",
       R"({"metaKeys":[],"resScopeOrderCount":0,"row_counts":{},"trashedOriginLinkCount":0,"trashed_note_count":0,)"
       R"("unknownEncryptedColumns":[]})"},
      {"trashed notes and the links from them",
       "CREATE TABLE notes(id TEXT, trashed_at INTEGER); CREATE TABLE note_links(source_id TEXT, target_id TEXT);"
       "INSERT INTO notes VALUES ('a', NULL), ('b', 5), ('c', 6);"
       "INSERT INTO note_links VALUES ('b', 'a'), ('b', 'c'), ('a', 'b'), ('c', 'x');",
       R"({"metaKeys":[],"resScopeOrderCount":0,"row_counts":{"note_links":4,"notes":3},"trashedOriginLinkCount":3,)"
       R"("trashed_note_count":2,"unknownEncryptedColumns":[]})"},
      {"notes without trashed_at leaves the links uncounted",
       "CREATE TABLE notes(id TEXT); CREATE TABLE note_links(source_id TEXT); INSERT INTO notes VALUES ('a');"
       "INSERT INTO note_links VALUES ('a');",
       R"({"metaKeys":[],"resScopeOrderCount":0,"row_counts":{"note_links":1,"notes":1},"trashedOriginLinkCount":0,)"
       R"("trashed_note_count":0,"unknownEncryptedColumns":[]})"},
      {"a table Notes is not notes",
       "CREATE TABLE Notes(id TEXT, trashed_at INTEGER); INSERT INTO Notes VALUES ('a', 1);"
       "CREATE TABLE Meta(key TEXT); INSERT INTO Meta VALUES ('k');",
       R"({"metaKeys":[],"resScopeOrderCount":0,"row_counts":{"Meta":1,"Notes":1},"trashedOriginLinkCount":0,)"
       R"("trashed_note_count":0,"unknownEncryptedColumns":[]})"},
      {"legacy res: order rows and meta keys in order",
       "CREATE TABLE note_custom_order(note_id, scope); INSERT INTO note_custom_order VALUES"
       " ('a', 'res:1'), ('b', 'RES:2'), ('c', 'folio:x'), ('d', 'res');"
       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES ('zeta', 1), ('Alpha', 2), ('b', 3);",
       R"({"metaKeys":["Alpha","b","zeta"],"resScopeOrderCount":2,"row_counts":{"meta":3,"note_custom_order":4},)"
       R"("trashedOriginLinkCount":0,"trashed_note_count":0,"unknownEncryptedColumns":[]})"},
      {"encrypted pairs: folios' own skipped, the empty stem kept, lone halves ignored",
       "CREATE TABLE folios(encrypted_name_nonce, encrypted_name_ciphertext, encrypted_emoji_nonce,"
       " encrypted_emoji_ciphertext, encrypted_title_nonce, encrypted_title_ciphertext);"
       "INSERT INTO folios VALUES (1, 1, 1, 1, NULL, NULL);"
       "CREATE TABLE \"a\"\"b\"(encrypted_z_ciphertext, encrypted_z_nonce, encrypted__nonce, encrypted__ciphertext,"
       " encrypted_name_nonce, encrypted_name_ciphertext, encrypted_lone_nonce, encrypted_solo_ciphertext);"
       "INSERT INTO \"a\"\"b\" VALUES (NULL, 1, NULL, NULL, 'n', NULL, 1, 1), (NULL, NULL, NULL, 'c', NULL, NULL, 1, 1);",
       R"({"metaKeys":[],"resScopeOrderCount":0,"row_counts":{"a\"b":2,"folios":1},"trashedOriginLinkCount":0,)"
       R"("trashed_note_count":0,"unknownEncryptedColumns":[{"nonNullCells":1,"stem":"","table":"a\"b"},)"
       R"({"nonNullCells":1,"stem":"name","table":"a\"b"},{"nonNullCells":1,"stem":"z","table":"a\"b"},)"
       R"({"nonNullCells":0,"stem":"title","table":"folios"}]})"},
  };
  for (const auto& c : cases) {
    auto r = inspect_sql(c.sql);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(counts_of(*r), c.want) << c.name;
  }
  // A key that is not text ends the inspection with the reader's error.
  auto bad = inspect_sql("CREATE TABLE meta(key); INSERT INTO meta VALUES (1);");
  EXPECT_EQ(bad.status().message(), "Invalid column type Integer at index: 0, name: key");
}

TEST(InspectDb, AnEmptyDatabaseHasTheDigestOfItsVersionAlone) {
  auto r = inspect_sql("PRAGMA user_version = 4;");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(json::to_text(r->schema), R"({"userVersion":4,"tables":[]})");
  // The worked example of preserve_digest.md.
  EXPECT_EQ(r->digest, "6523448477828f33af6312d2a3c4fc1de58bd8aacae5126bdf5c094714389a47");
}

// The folder's files with their bytes; the "-shm" index is the readers' shared memory, so
// it is left out.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with("-shm")) out[name] = read_file(e.path());
  }
  return out;
}

std::string ref_json(const std::string& path, const std::string& id, bool encrypted) {
  return R"({"notebook_path":)" + json::dump(Json(path)) + R"(,"notebook_id":")" + id +
         R"(","encrypted":)" + (encrypted ? "true" : "false") + "}";
}

constexpr const char* kCommands[] = {"notes_db_schema_info", "notes_db_inspect", "notes_db_preservation_probe"};

struct Fixture {
  Fixture() {
    nb.states.manage(std::make_shared<keys::NotebookKeyIndex>());
    (*nb.states.get<keys::NotebookKeyIndex>().state.lock())
        ->entries.emplace("nb", keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(db::testing::kTestKey), {}});
  }
  db::testing::TestNotebook nb{[](shell::CommandTable& t) { register_clone_commands(t); }};
};

TEST(InspectCommands, AKeyedOpenNotebookIsReadAndLeftAsItWas) {
  Fixture f;
  auto& nb = f.nb;
  nb.exec("INSERT INTO notes (id, title, content, created_at, updated_at, trashed_at) VALUES"
          " ('a', 'A', 'x', 1, 1, NULL), ('b', 'B', 'y', 2, 2, 9);"
          "INSERT INTO note_links (source_id, target_id) VALUES ('b', 'a');"
          "CREATE TABLE sqlite(encrypted_x_nonce, encrypted_x_ciphertext); INSERT INTO sqlite VALUES (NULL, 'c');");
  ASSERT_TRUE(fs::exists(nb.path + "/notes.db-wal"));  // the writer's log is live
  const auto before = files_of(nb.path);
  const std::string target = ref_json(nb.path, "nb", true);

  const std::string inspected = nb.call("notes_db_inspect", "{\"target\":" + target + "}");
  ASSERT_EQ(inspected.rfind("{\"schema\":{\"userVersion\":", 0), 0u) << inspected;
  EXPECT_EQ(nb.call("notes_db_preservation_probe", "{\"target\":" + target + ",\"dbFile\":null}"), inspected);
  EXPECT_EQ(nb.call("notes_db_inspect", "{\"target\":" + target + ",\"dbFile\":\"notes.db\"}"), inspected);
  // Members in their written order, mixed case as they are.
  std::size_t at = 0;
  for (const char* key : {"\"schema\"", "\"digest\"", "\"row_counts\"", "\"trashed_note_count\"",
                          "\"trashedOriginLinkCount\"", "\"resScopeOrderCount\"", "\"metaKeys\"",
                          "\"unknownEncryptedColumns\""}) {
    const std::size_t next = inspected.find(std::string(key) + ":", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  Json report = Json::parse(inspected);
  EXPECT_EQ(report["trashed_note_count"], 1);
  EXPECT_EQ(report["trashedOriginLinkCount"], 1);
  EXPECT_EQ(report["row_counts"]["notes"], 2);
  EXPECT_EQ(report["unknownEncryptedColumns"].dump(), R"([{"nonNullCells":1,"stem":"x","table":"sqlite"}])");
  EXPECT_EQ(report["digest"].get<std::string>().size(), 64u);

  const std::string schema = nb.call("notes_db_schema_info", "{\"target\":" + target + "}");
  EXPECT_EQ(Json::parse(schema), report["schema"]);
  EXPECT_EQ(files_of(nb.path), before);

  // The same digest as the writer's own connection computes.
  auto own = db::with_read_connection(nb.pool(), nb.path, std::nullopt,
                                      [](db::Connection& c) { return compute_preserve_digest(c, "main"); });
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_EQ(*own, report["digest"].get<std::string>());
}

TEST(InspectCommands, RefusalsInTheirOrder) {
  Fixture f;
  auto& nb = f.nb;
  TempDir tmp;
  const auto folder = [&](const std::string& name, const std::string& key, bool wal_without_shm) {
    const fs::path dir = tmp / name;
    fs::create_directories(dir / "sub");
    for (const auto& file : {dir / "notes.db", dir / "sub" / "other.db"}) {
      auto c = db::Connection::open(file.string(), db::kOpenFlagsCreate);
      if (!key.empty()) {
    EXPECT_TRUE(db::apply_key(*c, key).ok());
  }
      EXPECT_TRUE(c->exec("CREATE TABLE t(v);").ok());
    }
    if (wal_without_shm) write_file(dir / "notes.db-wal", "");
    return dir.string();
  };
  const std::string plain = folder("plain", "", false);
  const std::string keyed = folder("keyed", db::testing::kTestKey, false);
  const std::string wal = folder("wal", "", true);
  const std::string wrong = folder("wrong", std::string(64, '0'), false);
  const std::string missing = (tmp / "missing").string();
  const std::string arg_prefix = "err:invalid args `dbFile` for command `";
  struct Case {
    std::string args;
    std::string want;  // "ok", or the error with "{cmd}" for the command's name; "prefix*" matches a start
  } cases[] = {
      {"{\"target\":" + ref_json(plain, "none", false) + "}", "ok"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"sub/other.db\"}", "ok"},
      {"{\"target\":" + ref_json(keyed, "nb", true) + "}", "ok"},
      {"{}", "err:invalid args `target` for command `{cmd}`: command {cmd} missing required key target"},
      {"{\"target\":" + ref_json(missing, "unknown-id", true) + "}", "err:notebook_key_unresolved"},
      {"{\"target\":" + ref_json(missing, "none", false) + "}", "err:source_db_missing"},
      {"{\"target\":" + ref_json(wal, "none", false) + "}", "err:source_wal_unreadable"},
      {"{\"target\":" + ref_json(keyed, "none", false) + "}", "err:plain_expected_but_encrypted"},
      {"{\"target\":" + ref_json(wrong, "nb", true) + "}", "err:source_unreadable: *"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"" + keyed + "/notes.db\"}",
       arg_prefix + "{cmd}`: must be a relative path inside the notebook folder"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"../keyed/notes.db\"}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"sub/../notes.db\"}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"./notes.db\"}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"\"}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":\"notes.db\\u0000x\"}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain, "none", false) + ",\"dbFile\":7}", arg_prefix + "*"},
      {"{\"target\":" + ref_json(plain + std::string("\0x", 2), "none", false) + "}",
       "err:invalid args `target` for command `{cmd}`: a path cannot contain a NUL byte"},
  };
  for (const char* cmd : kCommands) {
    for (const auto& c : cases) {
      std::string want = c.want;
      for (std::size_t p; (p = want.find("{cmd}")) != std::string::npos;) want.replace(p, 5, cmd);
      const std::string got = nb.call(cmd, c.args);
      if (want == "ok") {
        EXPECT_EQ(got.rfind("err:", 0), std::string::npos) << cmd << " " << c.args << ": " << got;
      } else if (want.back() == '*') {
        EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << cmd << " " << c.args << ": " << got;
      } else {
        EXPECT_EQ(got, want) << cmd << " " << c.args;
      }
    }
  }
  // A blocking job that ends by an exception.
  os::arm_fault("clone.inspection.job", os::FaultAction::kThrow);
  for (const char* cmd : kCommands) {
    EXPECT_EQ(nb.call(cmd, "{\"target\":" + ref_json(keyed, "nb", true) + "}"),
              "err:blocking task failed: injected fault at clone.inspection.job")
        << cmd;
  }
  os::disarm_all_faults();
  // The refused and failed looks created nothing anywhere.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(wal + "/notes.db-shm"));
}

}  // namespace
}  // namespace quillmar::clone
