// One conversion's database road through the real program in headless mode: a notebook
// made by the program is inspected, cloned into a reserved folder, patched in two
// batches, committed, and read back, its meta row also while a preservation lease holds
// it; a clone without operations has the source's digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::clone {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Drives the built program as a child process. Each call sends one JSON line and waits for its
// reply line, so calls run strictly one after the other.
class Program {
 public:
  explicit Program(const std::string& data_dir) : program_(QUILLMAR_BINARY, data_dir) {}
  // Ends the program when the test leaves its scope and checks for a normal exit, also after a
  // failed assertion.
  ~Program() { EXPECT_EQ(program_.finish(), 0); }
  Json call(const std::string& cmd, const Json& args) {
    const std::string line =
        program_.call(json::dump(Json{{"id", ++id_}, {"window", "main"}, {"cmd", cmd}, {"args", args}}));
    return line.empty() ? Json() : Json::parse(line);
  }
  // Unwraps the `ok` part of the reply. A command that answers null and one that fails can both
  // give a null value here, so it is the expectation, not the returned value, that reports a
  // failure.
  Json ok(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  }

 private:
  quillmar::testing::HeadlessProgram program_;
  int id_ = 0;
};

Json plain_ref(const fs::path& path) {
  return {{"notebook_path", path.string()}, {"notebook_id", "nb-p"}, {"encrypted", false}};
}

TEST(CloneHeadless, BeginApplyCommitAndReadBack) {
  TempDir data, root;
  const fs::path src = root / "nb";
  fs::create_directories(src);
  // Declared after the temporary folders, so the program has ended before they are removed.
  Program run(data.str());
  write_file(src / ".notebookinfo", "{}");
  // The program itself creates the database, so the clone works on its real schema. It is closed
  // again before the test writes to the file through a connection of its own.
  run.ok("notes_db_open", {{"notebookPath", src.string()}, {"allowCreate", true}});
  run.ok("notes_db_close", {{"notebookPath", src.string()}});
  {
    // The row is added before the digest is taken, and the inner scope closes the connection
    // first. A later change to the source would make begin refuse the digest.
    auto c = db::Connection::open((src / "notes.db").string(), 0x2);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("INSERT INTO notes(id, title, created_at, updated_at) VALUES('n1', 'old', 1, 1)").ok());
  }
  const std::string digest = run.ok("notes_db_inspect", {{"target", plain_ref(src)}}).value("digest", "");
  ASSERT_EQ(digest.size(), 64u);

  // Begin asks for both marks: the `.migrating` file and the entry in the in-flight set. That set
  // lives in the other process, so it is filled through a command.
  const auto reserve = [&](const std::string& name) {
    const fs::path d = root / name;
    fs::create_directories(d);
    write_file(d / ".migrating", "");
    run.ok("migration_in_flight_add", {{"path", d.string()}});
    return d;
  };
  // Both clones use the same digest, which works because the first one leaves the source
  // unchanged.
  const auto begin = [&](const fs::path& dest) {
    Json r = run.ok("notes_db_clone_begin",
                    {{"src", plain_ref(src)}, {"dest", plain_ref(dest)}, {"expectedDigest", digest}});
    EXPECT_EQ(r.value("sourceDigest", ""), digest);
    return r.value("sessionId", "");
  };

  const fs::path dest = reserve("nb-q");
  const std::string id = begin(dest);
  // A JSON text stored as a plain string. It must come back from the meta table as that string,
  // not as a parsed object.
  const std::string record = json::dump(Json{{"sessionId", id}});
  EXPECT_EQ(run.ok("notes_db_clone_apply", {{"sessionId", id},
                                            {"ops",
                                             {{{"kind", "UpsertRow"},
                                               {"table", "meta"},
                                               {"values", {{"value", record}, {"key", "preservation_source_v1"}}}}}}}),
            Json::parse(R"({"applied":1,"rowsAffected":1,"skipped":[]})"));
  // There is no table `gone`, so its insert is listed as skipped and not counted: two operations,
  // one applied. The batch still succeeds and the session stays open for the commit.
  EXPECT_EQ(run.ok("notes_db_clone_apply", {{"sessionId", id},
                                            {"ops",
                                             {{{"kind", "UpdateCell"},
                                               {"table", "notes"},
                                               {"keyColumn", "id"},
                                               {"keyValue", "n1"},
                                               {"column", "title"},
                                               {"value", "new"}},
                                              {{"kind", "InsertRow"}, {"table", "gone"}, {"values", {{"a", 1}}}}}}}),
            Json::parse(R"({"applied":1,"rowsAffected":1,"skipped":["InsertRow gone"]})"));
  EXPECT_EQ(run.ok("notes_db_clone_commit", {{"sessionId", id}}), Json());
  EXPECT_TRUE(fs::exists(dest / "notes.db"));
  EXPECT_FALSE(fs::exists(dest / "notes.db.clone.tmp"));

  const Json report = run.ok("notes_db_inspect", {{"target", plain_ref(dest)}});
  // `schema_version` came along with the program's own database; the other key was written by the
  // first batch.
  EXPECT_EQ(report["metaKeys"], Json::parse(R"(["preservation_source_v1","schema_version"])"));
  // The counterpart of the last check: a patched copy must not pass for the source.
  EXPECT_NE(report.value("digest", ""), digest);
  const Json read_args = {{"target", plain_ref(dest)}, {"key", "preservation_source_v1"}};
  EXPECT_EQ(run.ok("notes_db_preserve_read_meta", read_args), Json(record));
  EXPECT_EQ(run.ok("notes_db_preserve_read_meta", {{"target", plain_ref(dest)}, {"key", "nope"}}), Json());
  // A preservation lease on the notebook does not stop this read.
  run.ok("preserve_session_begin", {{"source", plain_ref(dest)}, {"destNotebookId", "nb-r"}, {"destEncrypted", false}});
  // Same arguments as before the lease, so the answer must be the same record.
  EXPECT_EQ(run.ok("notes_db_preserve_read_meta", read_args), Json(record));

  // No operations: the copy is the source, digest for digest.
  const fs::path same = reserve("nb-same");
  const std::string id2 = begin(same);
  run.ok("notes_db_clone_apply", {{"sessionId", id2}, {"ops", Json::array()}});
  EXPECT_EQ(run.ok("notes_db_clone_commit", {{"sessionId", id2}}), Json());
  // Begin, an empty batch and commit must add nothing of their own that the digest would see.
  EXPECT_EQ(run.ok("notes_db_inspect", {{"target", plain_ref(same)}}).value("digest", ""), digest);
}

}  // namespace
}  // namespace quillmar::clone
