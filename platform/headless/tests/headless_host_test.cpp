#include "quillmar/headless/headless_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::headless {
namespace {

TEST(HeadlessHost, LinesInRepliesOut) {
  std::istringstream in(
      "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"a\":1}}\n"
      "not json\n"
      "[1]\n"
      "{\"id\":\"s\",\"window\":\"note-1\",\"cmd\":\"echo\",\"bytes\":\"aGk=\"}\n"
      "{\"id\":3,\"cmd\":\"echo\",\"bytes\":\"aGk\"}\n"
      "{\"hook\":\"page_load\",\"window\":\"main\"}\n"
      "{\"id\":2,\"cmd\":\"nope\"}\n");
  std::ostringstream out;
  HeadlessHost host(in, out);
  std::vector<std::string> hooks;
  Callbacks cb;
  cb.on_command = [&](shell::CommandMessage m) {
    if (m.name != "echo") return m.respond(false, "Command " + m.name + " not found");
    m.respond(true, m.bytes ? json::dump(Json(*m.bytes + "@" + m.window)) : json::dump(m.args));
  };
  cb.on_page_load = [&](const std::string& w) { hooks.push_back("load:" + w); };
  cb.wait_idle = [] {};
  host.run(cb);
  EXPECT_EQ(out.str(),
            "{\"id\":1,\"ok\":{\"a\":1}}\n"
            "{\"id\":null,\"err\":\"ipc: a message must be an object\"}\n"
            "{\"id\":null,\"err\":\"ipc: a message must be an object\"}\n"
            "{\"id\":\"s\",\"ok\":\"hi@note-1\"}\n"
            "{\"id\":3,\"err\":\"ipc: \\\"bytes\\\" is not valid base64\"}\n"
            "{\"id\":2,\"err\":\"Command nope not found\"}\n");
  EXPECT_EQ(hooks, std::vector<std::string>{"load:main"});
  EXPECT_TRUE(host.has_window("note-1"));
}

// The line's "window" names the calling window ("main" when it names none); a label in the
// arguments is only data.
TEST(HeadlessHost, TheLinesWindowNamesTheCaller) {
  std::istringstream in(
      "{\"id\":1,\"cmd\":\"who\",\"args\":{\"window\":\"note-9\",\"label\":\"note-9\"}}\n"
      "{\"id\":2,\"window\":\"note-2\",\"cmd\":\"who\",\"args\":{\"window\":\"main\"}}\n"
      "{\"id\":3,\"window\":7,\"cmd\":\"who\"}\n");
  std::ostringstream out;
  HeadlessHost host(in, out);
  Callbacks cb;
  cb.on_command = [](shell::CommandMessage m) { m.respond(true, json::dump(Json(m.window))); };
  cb.wait_idle = [] {};
  host.run(cb);
  EXPECT_EQ(out.str(),
            "{\"id\":1,\"ok\":\"main\"}\n"
            "{\"id\":2,\"ok\":\"note-2\"}\n"
            "{\"id\":null,\"err\":\"headless: \\\"window\\\" must be a string\"}\n");
  EXPECT_FALSE(host.has_window("note-9"));
}

// Echoes each call's arguments back, as a command table would answer.
Callbacks echo_callbacks() {
  Callbacks cb;
  cb.on_command = [](shell::CommandMessage m) { m.respond(true, json::dump(m.args)); };
  cb.wait_idle = [] {};
  return cb;
}

// Lines are split wherever the reads end, and a line over the limit is refused while the
// lines around it are answered; whether the input comes whole or a few bytes at a time.
TEST(HeadlessHost, LongLinesAreRefusedAndTheHostGoesOn) {
  constexpr std::size_t kLimit = 64;
  // A call line of exactly `size` bytes, and the echo reply it gets.
  auto head = [](int id) { return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"e\",\"args\":{\"p\":\""; };
  auto padding = [&](int id, std::size_t size) { return std::string(size - head(id).size() - 3, 'x'); };
  auto call = [&](int id, std::size_t size) { return head(id) + padding(id, size) + "\"}}"; };
  auto reply = [&](int id, std::size_t size) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":{\"p\":\"" + padding(id, size) + "\"}}\n";
  };
  const std::string refused = "{\"id\":null,\"err\":\"headless: a line is longer than the limit of 64 bytes\"}\n";
  const std::string input = call(1, 40) + "\n" + call(2, kLimit) + "\n" + call(3, kLimit + 1) + "\n" +
                            call(4, 3u << 20) + "\n" + call(5, 50) + "\n" + call(6, kLimit + 1);
  const std::string expected = reply(1, 40) + reply(2, kLimit) + refused + refused + reply(5, 50) + refused;
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    std::size_t at = 0;
    InputReader in = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
      std::size_t n = std::min({cap, input.size() - at, chunk == 0 ? cap : chunk});
      input.copy(buf, n, at);
      at += n;
      return n;
    };
    std::ostringstream out;
    HeadlessOptions options;
    options.max_line = kLimit;
    HeadlessHost host(in, out, options);
    EXPECT_EQ(host.run(echo_callbacks()), 0);
    EXPECT_EQ(out.str(), expected) << "chunk " << chunk;
  }
}

// The setup hook runs before any line; when it fails no line is read and run() answers 1.
TEST(HeadlessHost, SetupRunsFirstAndItsFailureEndsTheRun) {
  for (bool fails : {false, true}) {
    std::istringstream in("{\"id\":1,\"cmd\":\"e\"}\n");
    std::ostringstream out;
    HeadlessOptions options;
    options.main_window = false;
    HeadlessHost host(in, out, options);
    Callbacks cb = echo_callbacks();
    cb.setup = [&] {
      EXPECT_TRUE(host.on_main_thread());
      EXPECT_FALSE(host.has_window("main"));
      return fails ? Status::Error("no window") : host.create_window({"main"});
    };
    EXPECT_EQ(host.run(cb), fails ? 1 : 0);
    EXPECT_EQ(out.str(), fails ? "" : "{\"id\":1,\"ok\":{}}\n");
  }
}

// A call that is the last line read runs on the reader's thread. While it holds that thread
// the standby takes over the reading, so a later line still gets through: here the one that
// lets the held call finish.
TEST(HeadlessHost, ACallRunOnTheReaderDoesNotStopTheInput) {
  const std::vector<std::string> lines = {"{\"id\":1,\"cmd\":\"hold\"}\n", "{\"id\":2,\"cmd\":\"release\"}\n"};
  std::size_t next = 0;
  std::thread::id first_reader;
  InputReader in = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (next == 0) first_reader = std::this_thread::get_id();
    if (next == lines.size()) return std::size_t{0};
    const std::string& line = lines[next++];
    EXPECT_LE(line.size(), cap);
    line.copy(buf, line.size());
    return line.size();
  };
  std::ostringstream out;
  HeadlessHost host(in, out);
  shell::Runtime runtime(2, 4);
  shell::StateRegistry states;
  shell::AppHandle app(host, runtime, states, "/tmp");
  shell::CommandTable table;
  shell::Dispatcher dispatcher(app, table);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id held_on;
  table.add_async("hold", [&](shell::Invocation& inv) -> shell::Reply {
    inv.app().runtime().blocking([&] {
      held_on = std::this_thread::get_id();
      released.wait();
      return 0;
    });
    return std::string("\"held\"");
  });
  table.add_async("release", [&](shell::Invocation&) -> shell::Reply {
    release.set_value();
    return std::string("\"released\"");
  });
  Callbacks cb;
  cb.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  cb.start_async = [&](shell::CommandMessage& m) { return dispatcher.start_async(m); };
  cb.start_here = [&](shell::CommandMessage& m) { return dispatcher.start_here(m); };
  cb.wait_idle = [&] { dispatcher.wait_idle(); };
  EXPECT_EQ(host.run(cb), 0);
  // Once released, the held call may answer before or after the release itself.
  const std::string replies = out.str();
  EXPECT_TRUE(replies == "{\"id\":2,\"ok\":\"released\"}\n{\"id\":1,\"ok\":\"held\"}\n" ||
              replies == "{\"id\":1,\"ok\":\"held\"}\n{\"id\":2,\"ok\":\"released\"}\n")
      << replies;
  EXPECT_EQ(held_on, first_reader);
  runtime.shutdown();
}

TEST(HeadlessHost, EventsAreLines) {
  std::istringstream in;
  std::ostringstream out;
  HeadlessHost host(in, out);
  host.emit("notebook-key-revoked", "*", R"({"notebookId":"n"})");
  EXPECT_EQ(out.str(), "{\"event\":\"notebook-key-revoked\",\"window\":\"*\",\"payload\":{\"notebookId\":\"n\"}}\n");
}

}  // namespace
}  // namespace quillmar::headless
