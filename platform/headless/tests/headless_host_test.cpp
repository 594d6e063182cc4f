#include <gtest/gtest.h>

#include <sstream>

#include "quillmar/headless/headless_host.h"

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
            "{\"id\":null,\"err\":\"headless: expected ident at line 1 column 2\"}\n"
            "{\"id\":null,\"err\":\"headless: a line must hold a JSON object\"}\n"
            "{\"id\":\"s\",\"ok\":\"hi@note-1\"}\n"
            "{\"id\":null,\"err\":\"headless: \\\"bytes\\\" is not valid base64\"}\n"
            "{\"id\":2,\"err\":\"Command nope not found\"}\n");
  EXPECT_EQ(hooks, std::vector<std::string>{"load:main"});
  EXPECT_TRUE(host.has_window("note-1"));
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
