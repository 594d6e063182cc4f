#pragma once
// The real program in headless mode for the preservation tests: one call at a time with
// its reply and the events before it, hooks, and the small fixtures those tests share.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quillmar/db/connection.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve::test_program {

// One run of the program. `call` sends one command and reads up to its reply, keeping the
// events written before it.
class Program {
 public:
  explicit Program(const std::string& data_dir, const std::string& faults = "",
                   const std::vector<std::string>& env = {})
      : program_(QUILLMAR_BINARY, data_dir, faults, env) {}
  // A run must end as expected: cleanly unless a test made it crash (a sanitizer report
  // in the program ends it otherwise).
  ~Program() { EXPECT_EQ(program_.finish(), exit_code_); }
  void expect_exit(int code) { exit_code_ = code; }

  Json call(const std::string& window, const std::string& cmd, const Json& args) {
    return await(send(window, cmd, args));
  }
  // Sends a call without reading its reply; the id to await.
  int send(const std::string& window, const std::string& cmd, const Json& args) {
    program_.send(json::dump(Json{{"id", ++id_}, {"window", window}, {"cmd", cmd}, {"args", args}}));
    return id_;
  }
  // Reads up to the reply to `id`, keeping the events before it. A reply to another call
  // read on the way (one sent earlier that ended first) is kept for its own await.
  Json await(int id) {
    events_.clear();
    raw_events_.clear();
    if (auto kept = early_replies_.find(id); kept != early_replies_.end()) {
      raw_reply_ = std::move(kept->second);
      early_replies_.erase(kept);
      return Json::parse(raw_reply_);
    }
    for (std::string line = program_.next_line(); !line.empty(); line = program_.next_line()) {
      Json v = Json::parse(line);
      if (v.contains("event")) {
        events_.push_back(Json{v["event"], v["payload"]});
        raw_events_.push_back(line);
      } else if (v.value("id", Json()) == Json(id)) {
        raw_reply_ = line;
        return v;
      } else if (v.contains("id") && v["id"].is_number_integer()) {
        early_replies_[v["id"].get<int>()] = line;
      }
    }
    return Json();
  }
  Json ok(const std::string& window, const std::string& cmd, const Json& args) {
    Json r = call(window, cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  }
  std::string err(const std::string& window, const std::string& cmd, const Json& args) {
    Json r = call(window, cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.value("err", "");
  }
  // A hook line; it answers nothing.
  void hook(const Json& line) { program_.send(json::dump(line)); }
  void destroy(const std::string& window) { hook(Json{{"hook", "window_destroyed"}, {"window", window}}); }
  // Reads lines until the event `name` arrives (for events a hook sends later on a task).
  void wait_event(const std::string& name) {
    for (std::string line = program_.next_line(); !line.empty(); line = program_.next_line()) {
      if (Json::parse(line).value("event", "") == name) return;
    }
    ADD_FAILURE() << "no event " << name;
  }
  // The payload of the next event `name`, read as wait_event does.
  Json next_event(const std::string& name) {
    for (std::string line = program_.next_line(); !line.empty(); line = program_.next_line()) {
      Json v = Json::parse(line);
      if (v.value("event", "") == name) return v["payload"];
    }
    ADD_FAILURE() << "no event " << name;
    return Json();
  }
  // The events written before the last reply, each as [name, payload], and their lines.
  const std::vector<Json>& events() const { return events_; }
  const std::vector<std::string>& raw_events() const { return raw_events_; }
  const std::string& raw_reply() const { return raw_reply_; }

 private:
  quillmar::testing::HeadlessProgram program_;
  std::vector<Json> events_;
  std::vector<std::string> raw_events_;
  std::string raw_reply_;
  std::map<int, std::string> early_replies_;
  int id_ = 0;
  int exit_code_ = 0;
};

// The manual clock's start and the hooks that move it and arm fault points.
inline constexpr std::int64_t kStart = 1700000000000;
inline const std::vector<std::string> kManualClock = {"QUILLMAR_MANUAL_CLOCK=1700000000000"};
inline Json advance(std::int64_t ms) { return {{"hook", "clock"}, {"advance_ms", ms}}; }
inline Json fault(const std::string& item) { return {{"hook", "fault"}, {"set", item}}; }

inline Json ref(const std::string& path, const std::string& id, bool encrypted) {
  return {{"notebook_path", path}, {"notebook_id", id}, {"encrypted", encrypted}};
}
inline Json begin_args(const Json& source, const std::string& dest_id, bool dest_encrypted) {
  return {{"source", source}, {"destNotebookId", dest_id}, {"destEncrypted", dest_encrypted}};
}
inline Json path_args(const std::string& path) { return {{"notebookPath", path}}; }
inline Json write_args(const std::string& path) {
  return {{"notebookPath", path}, {"noteId", "n1"}, {"updatedAtMs", 5}};
}
inline Json event(const std::string& name, const Json& payload) { return Json{name, payload}; }

// Whether the quoted keys appear in `text` in this order.
inline bool keys_in_order(const std::string& text, const std::vector<std::string>& keys) {
  std::size_t at = 0;
  for (const auto& k : keys) {
    at = text.find("\"" + k + "\":", at);
    if (at == std::string::npos) return false;
  }
  return true;
}

// A plain notebook made by the program, holding one note written straight into the file.
inline void make_plain_notebook(Program& run, const std::string& path) {
  quillmar::testing::write_file(path + "/.notebookinfo", "{}");
  Json create = path_args(path);
  create["allowCreate"] = true;
  run.ok("main", "notes_db_open", create);
  run.ok("main", "notes_db_close", path_args(path));
  auto c = db::Connection::open(path + "/notes.db", 0x2);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(c->exec("INSERT INTO notes(id, created_at, updated_at) VALUES('n1', 1, 1)").ok());
}

inline void set_marker(const std::filesystem::path& dir, const std::string& session_id) {
  auto c = db::Connection::open((dir / "notes.db").string(), 0x2);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string value = json::dump(Json{{"sessionId", session_id}, {"source", "nb-p"}});
  ASSERT_TRUE(
      c->exec("INSERT OR REPLACE INTO meta(key, value) VALUES('preservation_source_v1', '" + value + "')").ok());
}

inline std::int64_t note_count(const std::filesystem::path& dir) {
  auto c = db::Connection::open((dir / "notes.db").string(), 0x1);
  if (!c.ok()) return -1;
  auto n = c->query_int64("SELECT count(*) FROM notes");
  return n.ok() ? *n : -1;
}

// A vault with the plain notebook "nb", a session into "nb-q" and its staging folder
// holding a complete plain copy, the session moved to `phase` (which writes its heartbeat).
struct Ready {
  quillmar::testing::TempDir data, root;
  std::string nb = (root / "nb").string();
  std::filesystem::path staging = root / (".pvstage_nb-q_" + std::to_string(kStart) + ".tmp");
  std::filesystem::path final_dir = root / "nb-q";
  std::string id;
  std::string source_info;  // the source's .notebookinfo, when it is to differ from "{}"

  void stage(Program& run, const std::string& device = "dev-1", const std::string& direction = "setup",
             const std::string& phase = "committing") {
    std::filesystem::create_directories(nb);
    make_plain_notebook(run, nb);
    if (!source_info.empty()) quillmar::testing::write_file(nb + "/.notebookinfo", source_info);
    id = run.ok("main", "preserve_session_begin", begin_args(ref(nb, "nb-p", false), "nb-q", false))
             .value("sessionId", "");
    run.ok(
        "main", "preserve_session_attach_staging",
        {{"sessionId", id}, {"stagingPath", staging.string()}, {"deviceInstallId", device}, {"direction", direction}});
    run.ok("main", "preserve_staging_create_marked", {{"sessionId", id}});
    make_plain_notebook(run, staging.string());
    set_marker(staging, id);
    run.ok("main", "preserve_session_set_phase", {{"sessionId", id}, {"phase", phase}});
  }
  Json args() const { return {{"sessionId", id}, {"stagingPath", staging.string()}, {"finalName", "nb-q"}}; }
  Json renamed(std::uint32_t attempts) const {
    return {{"finalPath", final_dir.string()}, {"outcome", "renamed"}, {"attempts", attempts}};
  }
};

}  // namespace quillmar::preserve::test_program
