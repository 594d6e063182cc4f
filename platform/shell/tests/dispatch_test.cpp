// The dispatcher's contract on a small table, through the real runtime and headless host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "quillmar/headless/headless_host.h"
#include "quillmar/shell/call_message.h"
#include "quillmar/shell/command.h"

namespace quillmar::shell {
namespace {

// The members are declared in the order they depend on each other: the host uses the streams, the
// app handle uses host, runtime and states, and the dispatcher uses the app and the table. They
// are destroyed in reverse, so the dispatcher goes before anything it refers to. The host's loop
// is never run here; tests call the dispatcher directly.
struct DispatchFixture {
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  Runtime runtime{2, 2};
  StateRegistry states;
  AppHandle app{host, runtime, states, "/tmp"};
  CommandTable table;
  Dispatcher dispatcher{app, table};

  DispatchFixture() {
    // Commands are added after the dispatcher was built, here and in a later test, so the
    // dispatcher must look names up in this same table.
    table.add_sync("set_window_theme", [](Invocation& inv) -> Reply {
      QM_ARG(std::string, theme, inv, "theme");
      return json_reply(theme);
    });
    // Reads its arguments in the order notebookPath, limit, flag, which decides which error a call
    // with several bad arguments gets.
    table.add_async("two_args", [](Invocation& inv) -> Reply {
      QM_ARG(std::string, notebook_path, inv, "notebookPath");
      QM_OPT_ARG(std::uint32_t, limit, inv, "limit");
      QM_ARG(bool, flag, inv, "flag");
      return std::string("[") + json::dump(notebook_path) + "," + (limit ? std::to_string(*limit) : "null") + "," +
             (flag ? "true" : "false") + "]";
    });
    table.add_async("who", [](Invocation& inv) -> Reply { return json_reply(inv.window_label()); });
    table.add_async("fails", [](Invocation&) -> Reply { return Status::Error("notes_db_preserving"); });
    table.add_async("throws", [](Invocation&) -> Reply { throw std::runtime_error("x"); });
  }

  // Sends one call and waits for its reply: "ok:<json>" or "err:<text>".
  std::string call(std::string name, Json args, std::optional<std::string> bytes = std::nullopt,
                   std::string window = "main") {
    // Shared with the responder, because get() can return while set_value is still finishing on
    // the answering thread. The copy held here also means that a call nobody answers blocks in
    // get() instead of ending with a broken promise.
    auto promise = std::make_shared<std::promise<std::string>>();
    CommandMessage m;
    m.name = std::move(name);
    m.args = std::move(args);
    m.bytes = std::move(bytes);
    m.window = std::move(window);
    // A promise takes one value only, so each call must be answered exactly once.
    m.respond = [promise](bool ok, const std::string& text) { promise->set_value((ok ? "ok:" : "err:") + text); };
    dispatcher.dispatch(std::move(m));
    return promise->get_future().get();
  }
};

// Names match exactly: a capital letter or a trailing space makes an unknown command, and the
// space shows up in the refusal as two spaces before "not found". Arguments that are an array have
// no keys, so the first required one is reported missing.
TEST(Dispatch, RejectionTextsAndArgumentOrder) {
  DispatchFixture f;
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  } cases[] = {
      {"nope", "{}", "err:Command nope not found"},
      {"Set_window_theme", R"({"theme":"dark"})", "err:Command Set_window_theme not found"},
      {"set_window_theme ", R"({"theme":"dark"})", "err:Command set_window_theme  not found"},
      {"set_window_theme", R"({"theme":"dark","other":1})", "ok:\"dark\""},
      {"set_window_theme", R"({"theme":1})",
       "err:invalid args `theme` for command `set_window_theme`: invalid type: integer `1`, expected a string"},
      {"set_window_theme", R"({})",
       "err:invalid args `theme` for command `set_window_theme`: command set_window_theme missing required key theme"},
      {"set_window_theme", R"([1])",
       "err:invalid args `theme` for command `set_window_theme`: command set_window_theme missing required key theme"},
      {"two_args", R"({"notebook_path":"/x","flag":true})",
       "err:invalid args `notebookPath` for command `two_args`: command two_args missing required key notebookPath"},
      {"two_args", R"({"notebookPath":"/x","limit":null,"flag":true})", "ok:[\"/x\",null,true]"},
      {"two_args", R"({"notebookPath":"/x","flag":false,"limit":7})", "ok:[\"/x\",7,false]"},
      // The first argument that fails ends the call; later ones are not read.
      {"two_args", R"({"notebookPath":5,"limit":-1})",
       "err:invalid args `notebookPath` for command `two_args`: invalid type: integer `5`, expected a string"},
      {"two_args", R"({"notebookPath":"/x","limit":-1})",
       "err:invalid args `limit` for command `two_args`: invalid value: integer `-1`, expected u32"},
      {"fails", "{}", "err:notes_db_preserving"},
      {"throws", "{}", "err:internal error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.name, Json::parse(c.args)), c.expected) << c.name << " " << c.args;
  // A bytes payload changes the error even though the arguments are just an empty object: the text
  // names the payload instead of a missing key.
  EXPECT_EQ(f.call("set_window_theme", Json::object(), std::string("raw")),
            "err:invalid args `theme` for command `set_window_theme`: command set_window_theme expected a value for "
            "key theme but the IPC call used a bytes payload");
  EXPECT_EQ(f.call("who", Json::object(), std::nullopt, "note-abc"), "ok:\"note-abc\"");
}

// A host's whole path: a message's text read as every host reads it, dispatched through the
// table, the reply framed with the call's id; the channel names the window.
TEST(Dispatch, FromMessageTextToReplyLine) {
  DispatchFixture f;
  // Plays the part of a host for one message. A refused message is answered straight from its
  // refusal and never reaches the dispatcher.
  auto answer = [&](const std::string& text) {
    Call call = read_call(text, "note-n1", true);
    if (!call.ok()) return reply_text(call.id, false, call.refusal);
    auto line = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = line->get_future();
    // The responder holds the call's id and puts it into the reply, so commands need not handle
    // it.
    call.message.respond =
        framed_responder(call.id, [line](ReplyFrame r) { line->set_value(r.head + r.body + r.tail); });
    f.dispatcher.dispatch(std::move(call.message));
    return done.get();
  };
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {R"({"id":1,"cmd":"who","window":"main","args":{"window":"main"}})", R"({"id":1,"ok":"note-n1"})"},
      {R"({"id":2,"cmd":"nope"})", R"({"id":2,"err":"Command nope not found"})"},
      {R"({"id":"t","cmd":"set_window_theme","args":{"theme":"dark"}})", R"({"id":"t","ok":"dark"})"},
      {R"({"id":3,"cmd":"set_window_theme","bytes":"AAEC"})",
       R"({"id":3,"err":"invalid args `theme` for command `set_window_theme`: command set_window_theme expected a value for key theme but the IPC call used a bytes payload"})"},
      {R"({"id":4,"cmd":"fails"})", R"({"id":4,"err":"notes_db_preserving"})"},
      {R"({"id":5})", R"({"id":5,"err":"ipc: a message needs a \"cmd\" string"})"},
      {R"({"cmd":"who"})", R"({"id":null,"err":"ipc: a call needs an \"id\" that is a number or a string"})"},
      {"{", R"({"id":null,"err":"ipc: a message must be an object"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.text), c.line) << c.text;
  // An answer can arrive just before the task that gave it has ended; this waits for the rest
  // before the fixture is destroyed.
  f.dispatcher.wait_idle();
}

// Off the loop, a name that is no command is refused at once, with the loop's words; a
// synchronous command, and a page-service name (the host's loop routes it), are left for the
// loop, unanswered.
TEST(Dispatch, AnUnknownNameIsRefusedOffTheLoop) {
  DispatchFixture f;
  for (const char* name : {"nope", "set_window_theme", "plugin:updater|check"}) {
    std::optional<std::string> out;
    CommandMessage m;
    m.name = name;
    m.window = "main";
    // Writes a plain local without a lock: none of these names starts a task, so an answer can
    // only come inside start_async, on this thread.
    m.respond = [&](bool ok, std::string text) { out = (ok ? "ok:" : "err:") + text; };
    // The message is passed by reference, so after a false return the caller still has it to hand
    // to the loop.
    const bool taken = f.dispatcher.start_async(m);
    EXPECT_EQ(taken, std::string(name) == "nope") << name;
    EXPECT_EQ(out, taken ? std::optional<std::string>("err:Command nope not found") : std::nullopt) << name;
  }
  f.dispatcher.wait_idle();
}

TEST(Dispatch, AsyncCallsCompleteIndependently) {
  DispatchFixture f;
  std::promise<void> release;
  // A shared future can be copied along with the command's function, which a plain future cannot.
  auto gate = release.get_future().share();
  f.table.add_async("slow", [gate](Invocation&) -> Reply {
    gate.wait();
    return std::string("1");
  });
  auto first = std::make_shared<std::promise<std::string>>();
  CommandMessage m;
  m.name = "slow";
  m.respond = [first](bool, const std::string& t) { first->set_value(t); };
  // Must return while "slow" is still waiting. Were the command run on this thread, the gate would
  // never be opened and the test would hang.
  f.dispatcher.dispatch(std::move(m));
  EXPECT_EQ(f.call("who", Json::object()), "ok:\"main\"");  // answered while "slow" still waits
  // Has to come before the waits below, since both need "slow" to finish.
  release.set_value();
  EXPECT_EQ(first->get_future().get(), "1");
  f.dispatcher.wait_idle();
}

}  // namespace
}  // namespace quillmar::shell

namespace quillmar::shell {
namespace {

// A secret argument taken by its command is gone from the message: no copy of the
// password stays behind for the rest of the call.
TEST(Dispatch, TakenArgumentLeavesTheMessage) {
  DispatchFixture f;
  CommandMessage m;
  m.name = "unlock";
  m.args = Json::parse(R"({"notebookId":"nb","password":"correct horse battery staple"})");
  // Built directly on m without a dispatch, so the test can look at the message between the calls.
  Invocation inv(f.app, m);
  Result<Json> taken = inv.take_arg("password");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->get<std::string>(), "correct horse battery staple");
  // Only the taken key is gone; a second take of it then fails as if it had never been sent.
  EXPECT_EQ(json::dump(m.args), R"({"notebookId":"nb"})");
  EXPECT_EQ(inv.take_arg("password").status().message(),
            "invalid args `password` for command `unlock`: command unlock missing required key password");
  // The invocation works on m itself, so bytes set now count for the next take. They win although
  // notebookId is still among the arguments.
  m.bytes = "raw";
  EXPECT_EQ(inv.take_arg("notebookId").status().message(),
            "invalid args `notebookId` for command `unlock`: command unlock expected a value for key notebookId but "
            "the IPC call used a bytes payload");
}

// An asynchronous call starts from the input thread only once everything the input handed
// to the event loop before it has finished, so it never overtakes an earlier call or hook.
TEST(Dispatch, AsynchronousCallsFromTheInputKeepTheirTurn) {
  // Five lines but four replies, as the hook gets none. Call 2 must see the "a" set by call 1, and
  // calls 3 and 4 the "loaded" set by the hook.
  std::istringstream in(
      "{\"id\":1,\"cmd\":\"slow_set\",\"args\":{\"v\":\"a\"}}\n"
      "{\"id\":2,\"cmd\":\"read\"}\n"
      "{\"hook\":\"page_load\",\"window\":\"main\"}\n"
      "{\"id\":3,\"cmd\":\"read\"}\n"
      "{\"id\":4,\"cmd\":\"read\"}\n");
  std::ostringstream out;
  headless::HeadlessHost host(in, out);
  Runtime runtime{2, 2};
  StateRegistry states;
  AppHandle app{host, runtime, states, "/tmp"};
  CommandTable table;
  // Guards value, which is written on the loop and read by asynchronous commands on the runtime's
  // threads.
  std::mutex mu;
  std::string value = "unset";
  // The loop is still busy with these while the input thread reads the next lines.
  table.add_sync("slow_set", [&](Invocation& inv) -> Reply {
    QM_ARG(std::string, v, inv, "v");
    // Sleeps before the write, so that a read which does not wait its turn would find the old
    // value.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard l(mu);
    value = v;
    return null_reply();
  });
  table.add_async("read", [&](Invocation&) -> Reply {
    std::lock_guard l(mu);
    return json_reply(value);
  });
  Dispatcher dispatcher{app, table};
  headless::Callbacks cb;
  cb.on_command = [&](CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  // False means the call was not taken here and has to go through the loop, where on_command
  // dispatches it.
  cb.start_async = [&](CommandMessage& m) { return dispatcher.start_async(m); };
  cb.on_page_load = [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard l(mu);
    value = "loaded";
  };
  cb.wait_idle = [&] { dispatcher.wait_idle(); };
  host.run(cb);
  std::string text = out.str();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Calls 3 and 4 may finish in either order. Each line starts with its one-digit id, so sorting
  // the text sorts by id.
  std::sort(lines.begin(), lines.end());
  // A read that overtook the call or hook before it would show here: "unset" for call 2, or "a"
  // for call 3.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\":1,\"ok\":null}", "{\"id\":2,\"ok\":\"a\"}",
                                             "{\"id\":3,\"ok\":\"loaded\"}", "{\"id\":4,\"ok\":\"loaded\"}"}));
}

}  // namespace
}  // namespace quillmar::shell
