// The real program in headless mode: a key created in one run and window is derived again
// from the password (or read back from the recovery display) in later runs and other
// windows, and opens the same keyed notes.db; a key made anew for the notebook does not.
#include <gtest/gtest.h>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

using quillmar::testing::TempDir;

// One run of the program; `call` sends one command and waits for its reply line.
class Program {
 public:
  explicit Program(const std::string& data_dir) : program_(QUILLMAR_BINARY, data_dir) {}
  // A run must end cleanly (a sanitizer report in the program ends it otherwise).
  ~Program() { EXPECT_EQ(program_.finish(), 0); }
  // The reply object {"id", "ok"|"err"}; event lines are skipped.
  Json call(const std::string& window, const std::string& cmd, const Json& args) {
    Json line = {{"id", ++id_}, {"window", window}, {"cmd", cmd}, {"args", args}};
    std::string reply = program_.call(json::dump(line));
    return reply.empty() ? Json() : Json::parse(reply);
  }
  Json ok(const std::string& window, const std::string& cmd, const Json& args) {
    Json r = call(window, cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  }

 private:
  quillmar::testing::HeadlessProgram program_;
  int id_ = 0;
};

TEST(KeyCommandsHeadless, PasswordAndRecoveryDisplayReopenTheSameKeyedDatabase) {
  TempDir data, nb;
  quillmar::testing::write_file(nb / ".notebookinfo", "{}");
  const Json open = {{"notebookPath", nb.str()}, {"notebookId", "nb-e2e"}};
  Json created;
  std::string display;
  {
    Program run(data.str());
    created =
        run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-e2e"}, {"password", "pass phrase"}});
    display = run.ok("main", "take_pending_recovery_key",
                     {{"token", created["recovery_display_token"]}, {"notebookId", "nb-e2e"}})
                  .get<std::string>();
    Json create_db = open;
    create_db["allowCreate"] = true;
    EXPECT_EQ(run.ok("main", "notes_db_open", create_db), Json());
    EXPECT_EQ(run.ok("main", "notes_db_close", {{"notebookPath", nb.str()}}), Json());
  }
  Json unlock = {{"notebookId", "nb-e2e"},
                 {"password", "pass phrase!"},
                 {"saltHex", created["salt"]},
                 {"argon2Params", created["argon2_params"]},
                 {"passwordWrappedKey", created["password_wrapped_key"]},
                 {"verifyBlob", created["verify_blob"]}};
  {
    Program run(data.str());
    EXPECT_EQ(run.call("note-2", "unlock_with_password_and_register", unlock).value("err", ""),
              "パスワードが正しくありません");
    unlock["password"] = "pass phrase";
    EXPECT_EQ(run.ok("note-2", "unlock_with_password_and_register", unlock), Json());
    EXPECT_EQ(run.ok("note-2", "notes_db_open", open), Json());
  }
  {
    Program run(data.str());
    Json recovery = {{"notebookId", "nb-e2e"},
                     {"recoveryKeyDisplay", display},
                     {"recoveryWrappedKey", created["recovery_wrapped_key"]},
                     {"verifyBlob", created["verify_blob"]}};
    EXPECT_EQ(run.ok("note-3", "unlock_with_recovery_key_and_register", recovery), Json());
    EXPECT_EQ(run.ok("note-3", "notes_db_open", open), Json());
  }
  {
    // The control: another key for the same notebook id does not open the database.
    Program run(data.str());
    run.ok("main", "create_and_register_notebook_key", {{"notebookId", "nb-e2e"}, {"password", "pass phrase"}});
    EXPECT_TRUE(run.call("main", "notes_db_open", open).contains("err"));
  }
}

}  // namespace
}  // namespace quillmar::keys
