// The call message as every host reads it, and the reply framing (the whole path through
// the dispatcher is in dispatch_test.cpp).
#include "quillmar/shell/call_message.h"

#include <gtest/gtest.h>

#include "quillmar/shell/message_limits.h"

namespace quillmar::shell {
namespace {

// Also the answer for text that does not parse at all, such as broken UTF-8 or a lone surrogate
// escape, not only for JSON of another type.
constexpr const char* kNotAnObject = "ipc: a message must be an object";
constexpr const char* kNoId = "ipc: a call needs an \"id\" that is a number or a string";
constexpr const char* kNoCmd = "ipc: a message needs a \"cmd\" string";

// Each row goes through read_call once, with the window given by the channel. An empty refusal in
// a row means the message is accepted.
TEST(CallMessage, ReadsEachFieldOrRefusesTheMessage) {
  struct Case {
    const char* what;
    std::string text;
    // When false, the id is not read at all: even an object there is accepted, and the call's id
    // is "null".
    bool needs_id;
    // What comes out: the refusal, or else the call's fields.
    const char* refusal;
    // The id as JSON text, so the string s-1 keeps its quotes. It is "null" when no usable id was
    // read, but stays filled in when a later field is refused: the row without a cmd still yields
    // 5.
    const char* id;
    const char* name;
    // Compared as dumped JSON. Missing or null arguments become {}, while an array passes through
    // unchanged.
    const char* args;
    std::optional<std::string> bytes;
  } cases[] = {
      {"good call", R"({"id":1,"cmd":"echo","args":{"a":[1,"x"]}})", true, "", "1", "echo", R"({"a":[1,"x"]})", {}},
      {"string id", R"({"id":"s-1","cmd":"echo"})", true, "", "\"s-1\"", "echo", "{}", {}},
      {"negative id", R"({"cmd":"echo","id":-3,"args":null})", true, "", "-3", "echo", "{}", {}},
      {"arguments that are no object go to the handler as they are",
       R"({"id":1,"cmd":"echo","args":[1]})",
       true,
       "",
       "1",
       "echo",
       "[1]",
       {}},
      {"bytes win over arguments", R"({"id":2,"cmd":"echo","args":{"a":1},"bytes":"aGk="})", true, "", "2", "echo",
       "{}", "hi"},
      {"empty bytes", R"({"id":2,"cmd":"echo","bytes":""})", true, "", "2", "echo", "{}", ""},
      {"a page-service call keeps its arguments and its bytes are not read",
       R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"e"},"bytes":7})",
       true,
       "",
       "3",
       "plugin:event|emit",
       R"({"event":"e"})",
       {}},
      {"the desktop's calls carry no id",
       R"({"token":"t","cmd":"echo","args":{}})",
       false,
       "",
       "null",
       "echo",
       "{}",
       {}},
      {"an id the channel does not need is not read",
       R"({"id":{"x":1},"cmd":"echo"})",
       false,
       "",
       "null",
       "echo",
       "{}",
       {}},
      {"unknown commands are the dispatcher's to refuse",
       R"({"id":4,"cmd":"no_such_command"})",
       true,
       "",
       "4",
       "no_such_command",
       "{}",
       {}},

      {"missing id", R"({"cmd":"echo"})", true, kNoId, "null", "", "", {}},
      {"null id", R"({"id":null,"cmd":"echo"})", true, kNoId, "null", "", "", {}},
      {"fractional id", R"({"id":1.5,"cmd":"echo"})", true, kNoId, "null", "", "", {}},
      {"boolean id", R"({"id":true,"cmd":"echo"})", true, kNoId, "null", "", "", {}},
      {"missing cmd", R"({"id":5,"args":{}})", true, kNoCmd, "5", "", "", {}},
      {"cmd of another type", R"({"id":"c","cmd":["echo"]})", true, kNoCmd, "\"c\"", "", "", {}},
      {"missing cmd without an id", R"({"args":{}})", false, kNoCmd, "null", "", "", {}},
      {"bytes of another type",
       R"({"id":6,"cmd":"echo","bytes":[104,105]})",
       true,
       "ipc: \"bytes\" must be a base64 string",
       "6",
       "",
       "",
       {}},
      {"bytes that are not base64",
       R"({"id":7,"cmd":"echo","bytes":"aGk"})",
       true,
       "ipc: \"bytes\" is not valid base64",
       "7",
       "",
       "",
       {}},

      {"not JSON", "not json", true, kNotAnObject, "null", "", "", {}},
      {"empty text", "", true, kNotAnObject, "null", "", "", {}},
      {"an array", R"([{"id":1,"cmd":"echo"}])", true, kNotAnObject, "null", "", "", {}},
      {"a string", R"("{\"id\":1}")", true, kNotAnObject, "null", "", "", {}},
      {"trailing text", R"({"id":1,"cmd":"echo"} x)", true, kNotAnObject, "null", "", "", {}},
      {"a byte that is not UTF-8 in a string",
       "{\"id\":1,\"cmd\":\"ec\xffho\"}",
       true,
       kNotAnObject,
       "null",
       "",
       "",
       {}},
      {"a truncated UTF-8 sequence", "{\"id\":1,\"cmd\":\"echo\xe2\x82\"}", true, kNotAnObject, "null", "", "", {}},
      {"a lone surrogate escape", R"({"id":1,"cmd":"echo\ud800"})", true, kNotAnObject, "null", "", "", {}},
  };
  for (const Case& c : cases) {
    Call call = read_call(c.text, "note-n1", c.needs_id);
    EXPECT_EQ(call.refusal, c.refusal) << c.what;
    // Checked for refused messages too, since the error reply has to carry the id back to the
    // caller.
    EXPECT_EQ(call.id, c.id) << c.what;
    EXPECT_EQ(call.message.window, "note-n1") << c.what;
    // A refused call has no name, arguments or bytes to compare; the window above is set either
    // way.
    if (!call.ok()) continue;
    EXPECT_EQ(call.message.name, c.name) << c.what;
    EXPECT_EQ(json::dump(call.message.args), c.args) << c.what;
    EXPECT_EQ(call.message.bytes, c.bytes) << c.what;
  }
}

// The channel names the calling window: a label anywhere in the message is only data.
TEST(CallMessage, TheWindowIsTheChannelsNeverTheMessages) {
  // The false label "main" stands in three places: at the top level as window and as label, and
  // inside the arguments.
  const std::string text =
      R"({"id":1,"cmd":"echo","window":"main","label":"main","args":{"window":"main","label":"main"}})";
  for (bool needs_id : {true, false}) {
    Call call = read_call(text, "note-n1", needs_id);
    ASSERT_TRUE(call.ok()) << call.refusal;
    EXPECT_EQ(call.message.window, "note-n1");
    // The arguments arrive whole, with their own window and label. The dump sorts the keys, so
    // label comes first although the text has window first.
    EXPECT_EQ(json::dump(call.message.args), R"({"label":"main","window":"main"})");
  }
  Json object = Json::parse(text);
  // The overload for an already parsed object keeps the same rule: an empty channel label stays
  // empty and is not filled in from the message's "main".
  EXPECT_EQ(read_call(object, "", true).message.window, "");
}

TEST(CallMessage, MessagesOverTheLimitAreRefusedBeforeTheyAreParsed) {
  // At the limit the text is parsed (and, all blanks, is no object); one byte more is refused as too long.
  std::string text;
  // Room for the extra byte up front, so that push_back does not reallocate and copy the whole
  // buffer.
  text.reserve(kMaxMessageBytes + 1);
  text.assign(kMaxMessageBytes, ' ');
  // This refusal can only come from looking at the content, which shows that a text of exactly the
  // limit still gets past the length check.
  EXPECT_EQ(read_call(text, "main", true).refusal, kNotAnObject);
  text.push_back(' ');
  const Call over = read_call(text, "main", true);
  // The number is kMaxMessageBytes written out, 256 * 1024 * 1024, so changing the limit means
  // changing this text as well.
  EXPECT_EQ(over.refusal, "ipc: a message is longer than the limit of 268435456 bytes");
  EXPECT_EQ(over.id, "null");
}

// reply_text gives the whole line and frame_reply the same line in three parts; both are held to
// one expected text.
TEST(CallMessage, RepliesAreFramedWithTheirId) {
  struct Case {
    // Already JSON text and placed in the reply as it is: "\"s\"" comes out as a quoted string, 2
    // as a number.
    const char* id;
    bool ok;
    // For a success this is finished JSON and goes in unchanged; for a failure it is plain text
    // that has to be quoted and escaped.
    std::string text;
    const char* line;
  } cases[] = {
      {"1", true, R"({"a":1})", R"({"id":1,"ok":{"a":1}})"},
      {"\"s\"", true, "null", R"({"id":"s","ok":null})"},
      {"2", false, "Command nope not found", R"({"id":2,"err":"Command nope not found"})"},
      {"null", false, "no \"way\"\n", R"({"id":null,"err":"no \"way\"\n"})"},
      // An error text that is not UTF-8 still makes valid JSON.
      {"3", false, "bad \xff", "{\"id\":3,\"err\":\"bad \xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_text(c.id, c.ok, c.text), c.line) << c.line;
    const ReplyFrame frame = frame_reply(c.id, c.ok, c.text);
    // A success's body is the reply itself, never copied into the head.
    if (c.ok) {
      // For the first row the body is {"a":1}, which leaves {"id":1,"ok": as the head and a
      // closing brace as the tail.
      EXPECT_EQ(frame.body, c.text);
    }
    // For a failure only the joined line is fixed, not which part holds the error text.
    EXPECT_EQ(frame.head + frame.body + frame.tail, c.line);
  }
}

}  // namespace
}  // namespace quillmar::shell
