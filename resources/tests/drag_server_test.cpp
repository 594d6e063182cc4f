// The drag-out server and `prepare_drag_http`, against the real server over raw loopback
// sockets.
#include "quillmar/resources/drag_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <set>

#include "command_harness.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/base64.h"

namespace quillmar::resources {
namespace {

using asio::ip::tcp;

// Everything the server sends for `request` until it closes.
std::string round_trip(std::uint16_t port, const std::string& request, bool half_close = false,
                       const std::string& host = "127.0.0.1") {
  // Every socket call here is synchronous, so the context is never run.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4(host), port));
  if (!request.empty()) asio::write(s, asio::buffer(request));
  // Shutting only the sending side shows the server end of input while an answer could still be
  // read.
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  asio::error_code ec;
  // Reads until the server closes. The error, end of file in the normal case, is dropped, so an
  // unanswered connection gives an empty string; a failed connect throws earlier instead.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string get(std::uint16_t port, const std::string& target) {
  return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

const std::string kNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The whole answer is compared byte for byte, so header order and the absence of other headers are
// part of what the tests fix.
std::string ok_answer(const std::string& type, const std::string& disposition, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Disposition: " + disposition + "\r\nCache-Control: no-store\r\n\r\n" + body;
}

using CommandHarness = testing::CommandHarness;

// A command host with its server running. The port is read only after spawning, because starting
// the server is what fills it in; it stays 0 if the bind fails.
struct Served {
  CommandHarness h;
  std::uint16_t port = 0;
  Served() {
    spawn_drag_http_server(h.drag());
    port = h.drag().store->port.load();
  }
  // The token of a file prepared through the command.
  std::string prepare(const std::string& body, const std::string& mime, const std::string& name) {
    std::string reply =
        h.call("prepare_drag_http", {{"base64Data", encode_base64(body)}, {"mimeType", mime}, {"filename", name}});
    // A successful reply is a JSON array of port and token. An "err:" reply is not JSON, so a
    // refused prepare fails at this parse.
    Json v = Json::parse(reply);
    EXPECT_EQ(v[0].get<int>(), port) << reply;
    return v[1].get<std::string>();
  }
};

TEST(DragServer, FixedAnswersHaveTheirExactLengths) {
  EXPECT_EQ(kNotAllowed.size(), 54u);
  EXPECT_EQ(kNotFound.size(), 45u);
}

TEST(DragServer, RequestLines) {
  Served s;
  ASSERT_NE(s.port, 0);
  const std::string t = s.prepare("abc", "text/plain", "a.txt");
  const std::string ok = ok_answer("text/plain", content_disposition_value("a.txt"), "abc");
  struct Case {
    std::string request;
    std::string answer;
  };
  // The method is judged before the path: POST with a valid token gets 405, not 404. Whatever
  // follows the token after a slash is ignored, but "?x=1" is not split off and so spoils the
  // token, as does dropping its last character.
  const Case cases[] = {
      {"GET /drag/" + t + "/anything HTTP/1.1\r\n\r\n", ok},
      {"GET /drag/" + t + "/anything HTTP/1.1\r\n\r\n", ok},  // served again
      {"GET //drag/" + t + " HTTP/1.1\r\n\r\n", ok},
      {"GET /drag/" + t + "/other/name.bin HTTP/1.1", ok},  // no line feed: the whole text
      {"GET\t/drag/" + t + "\u3000HTTP/1.1\r\n", ok},       // Unicode white space splits
      {"GET /drag/" + t + "\r\r\n", ok},                    // a carriage return is white space too
      {"get /drag/" + t + "/x HTTP/1.1\r\n\r\n", kNotAllowed},
      {"POST /drag/" + t + "/x HTTP/1.1\r\n\r\n", kNotAllowed},
      {"GET\r\n\r\n", kNotAllowed},
      {"GE", kNotAllowed},
      {"\xff\xfe /drag/" + t + " HTTP/1.1\r\n", kNotAllowed},
      {"GET / HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /drag HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /DRAG/" + t + "/x HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /drag/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /drag/" + t + "?x=1 HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /drag/" + t.substr(0, 31) + "/x HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /files/" + t + "/x HTTP/1.1\r\n\r\n", kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(s.port, c.request), c.answer) << c.request;
}

TEST(DragServer, HeadersOfStoredFiles) {
  Served s;
  // 2 + 126 = 128 characters, the longest type that is sent unchanged; one more "b" below makes
  // 129 and falls back to application/octet-stream.
  const std::string type128 = "a/" + std::string(126, 'b');
  struct Case {
    std::string mime, name, body;
    std::string type, disposition;
  };
  // The plain filename gets one underscore per unsuitable character, while filename*
  // percent-encodes the UTF-8 bytes: "é" is one "_" in the first and "%C3%A9" in the second.
  // Quotes, backslashes and the line feed are replaced too, so a name cannot end the quoted value
  // or the header line.
  const Case cases[] = {
      {"application/pdf", "r\u00e9sum\u00e9.pdf", "%PDF", "application/pdf",
       "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {type128, "a b\"c\\d~e", "x", type128, "attachment; filename=\"a b_c_d~e\"; filename*=UTF-8''a%20b%22c%5Cd~e"},
      {type128 + "b", "x", "y", "application/octet-stream", "attachment; filename=\"x\"; filename*=UTF-8''x"},
      {"", "empty", "", "", "attachment; filename=\"empty\"; filename*=UTF-8''empty"},
      {"image/svg+xml", "p.svg", "<svg/>", "image/svg+xml", "attachment; filename=\"p.svg\"; filename*=UTF-8''p.svg"},
      {"text/plain; charset=utf-8", "t\n.txt", "t", "application/octet-stream",
       "attachment; filename=\"t_.txt\"; filename*=UTF-8''t%0A.txt"},
  };
  for (const auto& c : cases) {
    const std::string token = s.prepare(c.body, c.mime, c.name);
    // The trailing "/ignored" shows that the download name comes from the stored entry, not from
    // the URL.
    EXPECT_EQ(get(s.port, "/drag/" + token + "/ignored"), ok_answer(c.type, c.disposition, c.body)) << c.name;
  }
  // The empty type is sent as an empty value.
  const std::string token = s.prepare("", "", "e");
  EXPECT_NE(get(s.port, "/drag/" + token).find("\r\nContent-Type: \r\nContent-Length: 0\r\n"), std::string::npos);
}

// A server of a store of its own, with short waits.
struct OwnServer {
  // Must stay declared before the server: members are initialised in declaration order, and the
  // server's initialiser uses the store.
  std::shared_ptr<DragFileStore> store = std::make_shared<DragFileStore>();
  std::shared_ptr<DragHttpServer> server;
  explicit OwnServer(DragServerOptions options) : server(DragHttpServer::start(store, options)) {}
  std::uint16_t port() const { return store->port.load(); }
};

DragServerOptions short_waits() {
  DragServerOptions options;
  // Bounds how long the silent peer below has to wait before the server hangs up.
  options.read_deadline = std::chrono::milliseconds(50);
  options.accept_pause = std::chrono::milliseconds(5);
  return options;
}

// In the first two cases the server closes without a byte, not even a 405. Compare "GE" in
// RequestLines, where two bytes are enough to get an answer.
TEST(DragServer, PeersThatSendNothingGetNoAnswer) {
  OwnServer own(short_waits());
  ASSERT_NE(own.server, nullptr);
  const std::uint16_t port = own.port();
  EXPECT_EQ(round_trip(port, "", true), "");                     // closes before sending anything
  EXPECT_EQ(round_trip(port, "", false), "");                    // stays silent until the deadline
  EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n"), kNotFound);  // the server still serves
}

TEST(DragServer, AFailedBindLeavesThePortAtZero) {
  CommandHarness h;
  // Armed before the spawn, since the bind happens inside it, and disarmed straight afterwards so
  // that the fault does not reach later tests.
  os::arm_fault("drag_server.bind", os::FaultAction::kFail);
  spawn_drag_http_server(h.drag());
  os::disarm_all_faults();
  EXPECT_EQ(h.drag().server, nullptr);
  EXPECT_EQ(h.drag().store->port.load(), 0);
  // "aGk=" is valid base64, so the refusal comes from the zero port and not from decoding.
  EXPECT_EQ(h.call("prepare_drag_http", {{"base64Data", "aGk="}, {"mimeType", "text/plain"}, {"filename", "a"}}),
            "err:drag server not started");
}

TEST(DragServer, AcceptingGoesOnAfterFailures) {
  OwnServer own(short_waits());
  ASSERT_NE(own.server, nullptr);
  os::arm_fault("drag_server.accept", os::FaultAction::kFail);
  // The connect itself has to succeed, or round_trip would throw; the empty answer therefore means
  // that the connection was made and then closed by the server.
  EXPECT_EQ(round_trip(own.port(), "GET / HTTP/1.1\r\n"), "");  // dropped unanswered
  os::disarm_all_faults();
  EXPECT_EQ(round_trip(own.port(), "GET / HTTP/1.1\r\n"), kNotFound);
}

TEST(DragServer, ListensOnTheLoopbackAddressOnly) {
  Served s;
  asio::io_context io;
  tcp::socket other(io);
  asio::error_code ec;
  other.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), s.port), ec);
  EXPECT_TRUE(ec) << "reached through 127.0.0.2";
  EXPECT_EQ(get(s.port, "/"), kNotFound);
}

TEST(DragServer, EntriesExpireAfterSixtySeconds) {
  os::ManualClock clock;
  // Set before any entry is prepared, so that entry times and later lookups use the same clock.
  // The inner scope destroys the server before the clock is taken away.
  os::set_clock(&clock);
  {
    Served s;
    const std::string old_token = s.prepare("old", "text/plain", "o");
    clock.advance(std::chrono::seconds(30));
    const std::string young_token = s.prepare("young", "text/plain", "y");
    // The clock now stands 1 ns short of 60 s, with the old entry made at 0 s and the young one at
    // 30 s. The next nanosecond brings the old entry to exactly 60 s, which already counts as
    // expired, while the young one is only 30 s old.
    clock.advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
    EXPECT_EQ(get(s.port, "/drag/" + old_token).substr(0, 15), "HTTP/1.1 200 OK");
    clock.advance(std::chrono::nanoseconds(1));
    // Any drag request purges: the old entry is gone before its own lookup.
    EXPECT_EQ(get(s.port, "/drag/unknown"), kNotFound);
    {
      // The guard has a scope of its own so that the lock is free again before the next requests
      // look up the same store.
      os::FairMutex::Guard held = os::FairMutex::acquire(s.h.drag().store->mu);
      EXPECT_EQ(s.h.drag().store->files.size(), 1u);
      EXPECT_EQ(s.h.drag().store->files.count(young_token), 1u);
    }
    EXPECT_EQ(get(s.port, "/drag/" + old_token), kNotFound);
    EXPECT_EQ(get(s.port, "/drag/" + young_token).substr(0, 15), "HTTP/1.1 200 OK");
  }
  os::set_clock(nullptr);
}

TEST(DragServer, AFullStoreLosesTheFirstEntryOfItsOrder) {
  Served s;
  std::vector<std::string> tokens;
  // The store holds twenty entries, so only the twenty-first prepare evicts one. Room is made
  // before the new entry goes in: the last token is never the victim, even if it sorts first,
  // which is why the minimum is taken over the first twenty.
  for (int i = 0; i < 21; ++i) tokens.push_back(s.prepare(std::to_string(i), "text/plain", "f"));
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 21u);
  // The map is ordered by token: the smallest of the first twenty went, whatever its age.
  const std::string evicted = *std::min_element(tokens.begin(), tokens.begin() + 20);
  int missing = 0;
  for (const auto& t : tokens) {
    const std::string answer = get(s.port, "/drag/" + t);
    if (answer == kNotFound) {
      ++missing;
      EXPECT_EQ(t, evicted);
    }
  }
  // The loop only checks that a missing token is the expected one; this count catches a store that
  // evicted nothing.
  EXPECT_EQ(missing, 1);
}

TEST(DragServer, PrepareRefusals) {
  CommandHarness h;  // no server started: the port is 0
  auto prepare = [&](const std::string& data) {
    return h.call("prepare_drag_http", {{"base64Data", data}, {"mimeType", "text/plain"}, {"filename", "a"}});
  };
  // In order: a line feed inside the text, one padding sign too few, a space, leftover bits that
  // are not zero, and a character outside the alphabet. For the fourth, "ZA==" encodes "d", while
  // "ZB==" carries the same byte with a stray low bit and is refused.
  for (const char* bad : {"YWJj\nZA==", "YWJjZA=", "YW Jj", "YWJjZB==", "YWJ*"}) {
    EXPECT_EQ(prepare(bad).rfind("err:base64 decode error: ", 0), 0u) << bad;
  }
  // Decoding comes before the port check: the bad inputs above report a decode error although the
  // port is 0, and only valid data, the empty string included, gets as far as this error.
  EXPECT_EQ(prepare("YWJjZA=="), "err:drag server not started");
  EXPECT_EQ(prepare(""), "err:drag server not started");
  EXPECT_EQ(h.call("prepare_drag_http", {{"base64Data", ""}, {"mimeType", "a"}}),
            "err:invalid args `filename` for command `prepare_drag_http`: command prepare_drag_http missing required "
            "key filename");
  os::FairMutex::Guard held = os::FairMutex::acquire(h.drag().store->mu);
  // Neither the decode errors nor the calls refused for the zero port may leave an entry behind.
  EXPECT_TRUE(h.drag().store->files.empty());
}

TEST(DragServer, IdenticalPreparesMakeTwoEntries) {
  Served s;
  const std::string a = s.prepare("same", "text/plain", "s"), b = s.prepare("same", "text/plain", "s");
  // The token does not depend on the content. It appears nowhere in the answer either, so the two
  // entries can be compared whole below.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get(s.port, "/drag/" + a), get(s.port, "/drag/" + b));
}

}  // namespace
}  // namespace quillmar::resources
