// The real program in headless mode: a large encrypt_note_data of one window, held in its
// blocking work by a fault point, does not keep another window's calls waiting, while the
// same window's next call still waits for its reply, as for any synchronous command.
#include <gtest/gtest.h>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

using quillmar::testing::HeadlessProgram;
using quillmar::testing::TempDir;

std::string line(int id, const std::string& window, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
}

// The next reply line, events skipped.
std::string next_reply_line(HeadlessProgram& p) {
  for (;;) {
    std::string text = p.next_line();
    if (text.empty() || !text.starts_with("{\"event\"")) return text;
  }
}

// The next reply line, events skipped, as JSON.
Json next_reply(HeadlessProgram& p) {
  const std::string text = next_reply_line(p);
  return text.empty() ? Json() : Json::parse(text);
}

TEST(OffLoopHeadless, ALargeCallHoldsOnlyItsOwnWindow) {
  TempDir data;
  HeadlessProgram p(QUILLMAR_BINARY, data.str());
  Json made = Json::parse(
      p.call(line(1, "main", "create_and_register_notebook_key", {{"notebookId", "nb"}, {"password", "pass phrase"}})));
  ASSERT_TRUE(made.contains("ok")) << made.dump();

  p.send(R"({"hook":"fault","set":"dispatcher.off_loop=hold*1"})");
  const std::string large(std::size_t{50} << 20, 'n');
  p.send(line(2, "main", "encrypt_note_data", {{"plaintext", large}, {"notebookId", "nb"}}));
  EXPECT_EQ(p.next_line(), "{\"event\":\"fault-held\",\"window\":\"*\",\"payload\":\"dispatcher.off_loop\"}\n");

  // Another window: answered while the large call is still in its work, an off-loop call
  // and a call on the loop alike.
  Json other = Json::parse(p.call(line(3, "note-2", "encrypt_note_data", {{"plaintext", "x"}, {"notebookId", "nb"}})));
  EXPECT_EQ(other["id"], 3);
  EXPECT_TRUE(other["ok"].contains("ciphertext")) << other.dump();
  EXPECT_EQ(p.call(line(4, "note-2", "reset_thumbnail_cancel", Json::object())), "{\"id\":4,\"ok\":null}\n");

  // The large call's own window: its next calls wait for the reply, and one of them off the
  // loop again holds the rest behind it in turn.
  p.send(line(5, "main", "encrypt_note_data", {{"plaintext", "y"}, {"notebookId", "nb"}}));
  p.send(line(6, "main", "cancel_thumbnail_generation", Json::object()));
  p.send(R"({"hook":"fault","release":"dispatcher.off_loop"})");
  // The large reply is checked by its shape: parsing tens of megabytes in the unoptimised
  // test would take most of the test's time.
  const std::string first = next_reply_line(p);
  EXPECT_TRUE(first.starts_with("{\"id\":2,\"ok\":{")) << first.substr(0, 200);
  EXPECT_NE(first.substr(0, 200).find("\"ciphertext\":\""), std::string::npos) << first.substr(0, 200);
  EXPECT_TRUE(first.ends_with("\"}}\n")) << first.substr(first.size() > 200 ? first.size() - 200 : 0);
  EXPECT_GT(first.size(), large.size());
  Json second = next_reply(p);
  EXPECT_EQ(second["id"], 5);
  EXPECT_TRUE(second["ok"].contains("ciphertext")) << second.dump();
  EXPECT_EQ(next_reply(p), (Json{{"id", 6}, {"ok", nullptr}}));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace quillmar::resources
