// The loopback host on real sockets in this process, with short deadlines: heads that do
// not arrive whole in time are closed however they trickle, and the page hooks follow the
// sockets of each window.
#include "quillmar/serve/serve_host.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/serve/request_head.h"
#include "quillmar/serve/websocket.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::serve {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A vault answer longer than one write call's share (16 MiB), not a multiple of it.
constexpr std::size_t kLargeAnswer = (std::size_t{20} << 20) + 12345;

// A JSON string of exactly `n` bytes (n >= 2) whose letters vary, so that a byte out of
// place shows.
std::string reply_of_size(std::size_t n) {
  std::string out(n, '"');
  for (std::size_t i = 1; i + 1 < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// The pad of the event `i` of a burst: 3 MiB for every fifth, else a few bytes.
std::string burst_pad(int i) { return reply_of_size(i % 5 == 0 ? std::size_t{3} << 20 : std::size_t(10 + i)); }

// A started host with its event loop on a thread; records the hooks it runs.
class LiveHost {
 public:
  explicit LiveHost(std::chrono::milliseconds deadline, shell::LocalFileCheck local_files = {},
                    shell::PageServiceOptions services = {}) {
    quillmar::testing::write_file(dir_ / "index.html", "<!doctype html><p>main</p>");
    ServeOptions o;
    o.page_services = std::move(services);
    o.local_file_allowed = std::move(local_files);
    o.ui_dir = dir_.str();
    o.handshake_deadline = deadline;
    o.header_deadline = deadline;
    o.print_line = [this](const std::string& line) { record("out " + line); };
    host_ = std::make_unique<ServeHost>(o);
    ServeCallbacks cb;
    cb.on_page_load = [this](const std::string& label) { record("load " + label); };
    cb.on_window_destroyed = [this](const std::string& label) { record("destroyed " + label); };
    // "sized" answers with a JSON text of `n` bytes, "refused" with the error text `text`.
    cb.on_command = [this](shell::CommandMessage m) {
      if (m.name == "refused") return m.respond(false, m.args.at("text").get<std::string>());
      // "who" answers the calling window's label, and the bytes the call carried.
      if (m.name == "who") return m.respond(true, json::dump(Json(m.window + (m.bytes ? ":" + *m.bytes : ""))));
      // "burst" emits, from `threads` threads at once, `each` events "burst" {t, i, pad} to
      // every window, every fifth pad larger than a socket takes at once; answers when all
      // are sent.
      if (m.name == "burst") {
        std::vector<std::thread> senders;
        for (int t = 0; t < m.args.at("threads").get<int>(); ++t) {
          senders.emplace_back([this, t, each = m.args.at("each").get<int>()] {
            for (int i = 0; i < each; ++i)
              host_->emit("burst", "*", fmt::format(R"({{"t":{},"i":{},"pad":{}}})", t, i, burst_pad(i)));
          });
        }
        for (auto& t : senders) t.join();
        return m.respond(true, "null");
      }
      m.respond(true, reply_of_size(m.args.at("n").get<std::size_t>()));
    };
    // Answers from a thread of its own, as the vault worker does.
    cb.on_vault = [this](shell::SchemeRequest r, shell::SchemeResponder done) {
      const std::string* range = shell::find_header(r.headers, "Range");
      record("vault " + r.uri + " range=" + (range ? *range : "none"));
      if (r.uri.find("drop") != std::string::npos) return;  // the responder goes unanswered
      if (r.uri.find("large") != std::string::npos) {
        // The worker's hand-over is recorded once it returns and has let the responder go.
        std::thread([this, done]() mutable {
          std::vector<std::uint8_t> body(kLargeAnswer);
          for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 >> 3);
          const std::string length = std::to_string(body.size());
          done({206, {{"Content-Type", "application/octet-stream"}, {"Content-Length", length}}, std::move(body)});
          done = nullptr;
          record("handed over");
        }).detach();
        return;
      }
      std::thread([done] {
        done({206,
              {{"Content-Type", "image/png"}, {"Content-Length", "3"}, {"Access-Control-Allow-Origin", "*"}},
              {1, 2, 3}});
      }).detach();
    };
    EXPECT_TRUE(host_->start(cb).ok());
    loop_ = std::thread([this] { host_->run(); });
    std::string line = host_->ready_line();
    token = line.substr(line.find("token=") + 6, 48);
  }
  ~LiveHost() {
    host_->stop();
    if (loop_.joinable()) loop_.join();
  }

  ServeHost& host() { return *host_; }

  // Waits until the event loop has ended by itself; the exit code it ended with.
  int ended() {
    loop_.join();
    return host_->exit_code();
  }

  // The hooks seen so far, once there are at least `n` (the wait is bounded).
  std::vector<std::string> hooks(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, quillmar::testing::scaled(20s), [&] { return seen_.size() >= n; });
    return seen_;
  }

  std::string token;

 private:
  void record(std::string what) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }

  quillmar::testing::TempDir dir_;
  std::unique_ptr<ServeHost> host_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

tcp::socket connect_to(asio::io_context& io, int port) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  return s;
}

// Everything the host sends until it closes the connection.
std::string read_to_end(tcp::socket& s) {
  std::string out;
  asio::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// A WebSocket opened for `page` (path and query) with the host's token.
tcp::socket open_socket(asio::io_context& io, LiveHost& h, const std::string& page) {
  tcp::socket s = connect_to(io, h.host().ws_port());
  const char sep = page.find('?') == std::string::npos ? '?' : '&';
  asio::write(s, asio::buffer(fmt::format(
                     "GET {}{}token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     page, sep, h.token)));
  std::string answer;
  asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
  return s;
}

// Sends one masked client frame.
void send_frame(tcp::socket& s, ws::Opcode op, std::string_view payload) {
  std::string frame = ws::frame_header(op, payload.size());
  frame[1] = static_cast<char>(frame[1] | 0x80);
  frame.append(4, '\0');  // a zero mask leaves the payload as it is
  frame += payload;
  asio::write(s, asio::buffer(frame));
}

// Reads one whole server frame: its header bytes and its payload.
std::pair<std::string, std::string> read_frame(tcp::socket& s) {
  std::string head(2, '\0');
  asio::read(s, asio::buffer(head));
  const auto form = static_cast<std::uint8_t>(head[1]) & 0x7F;
  head.resize(form == 127 ? 10 : form == 126 ? 4 : 2);
  if (head.size() > 2) asio::read(s, asio::buffer(head.data() + 2, head.size() - 2));
  std::uint64_t n = form;
  if (form >= 126) {
    n = 0;
    for (std::size_t i = 2; i < head.size(); ++i) n = (n << 8) | static_cast<std::uint8_t>(head[i]);
  }
  std::string payload(static_cast<std::size_t>(n), '\0');
  asio::read(s, asio::buffer(payload));
  return {head, payload};
}

// Sends a masked close frame and reads until the host has closed too.
void close_socket(tcp::socket& s) {
  send_frame(s, ws::Opcode::kClose, ws::close_payload(1000));
  read_to_end(s);
}

TEST(ServeHost, ClosesHeadsThatMissTheirDeadlineHoweverTheyTrickle) {
  LiveHost h(200ms);
  asio::io_context io;
  const std::string start = "GET /?token=" + h.token + " HTTP/1.1\r\n";
  struct Case {
    const char* what;
    int port;
    std::string first;
    bool trickle;
  } cases[] = {
      {"silent page client", h.host().http_port(), "", false},
      {"page head trickled", h.host().http_port(), start, true},
      {"silent socket client", h.host().ws_port(), "", false},
      {"handshake trickled", h.host().ws_port(), start, true},
  };
  // More slow clients of each kind than the host has I/O threads.
  std::vector<std::pair<const Case*, tcp::socket>> slow;
  for (const Case& c : cases) {
    for (unsigned i = 0; i < kIoThreads + 2; ++i) {
      slow.emplace_back(&c, connect_to(io, c.port));
      if (!c.first.empty()) asio::write(slow.back().second, asio::buffer(c.first));
      slow.back().second.non_blocking(true);
    }
  }
  // A good request is answered while they wait.
  tcp::socket good = connect_to(io, h.host().http_port());
  asio::write(good, asio::buffer(start + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string answer = read_to_end(good);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("<p>main</p>"), std::string::npos);

  // Each slow client keeps sending a header line now and then until the host hangs up.
  std::vector<bool> closed(slow.size(), false);
  quillmar::testing::wait_until(
      [&] {
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (closed[i]) continue;
          auto& [c, s] = slow[i];
          asio::error_code ec;
          if (c->trickle) asio::write(s, asio::buffer(std::string_view("X-Slow: 1\r\n")), ec);
          char byte;
          std::size_t n = ec ? 0 : s.read_some(asio::buffer(&byte, 1), ec);
          EXPECT_EQ(n, 0u) << c->what << " got an answer";
          closed[i] = ec && ec != asio::error::would_block;
        }
        return std::count(closed.begin(), closed.end(), false) == 0;
      },
      20s, 10ms);
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(closed[i]) << slow[i].first->what;
}

TEST(ServeHost, EveryPageLoadsAndOnlyADestroyEndsAWindow) {
  LiveHost h(5s);
  asio::io_context io;
  tcp::socket first = open_socket(io, h, "/");
  tcp::socket second = open_socket(io, h, "/index.html");
  tcp::socket note = open_socket(io, h, "/note-window.html?noteId=n1");
  auto loads = h.hooks(3);
  std::sort(loads.begin(), loads.end());
  EXPECT_EQ(loads, (std::vector<std::string>{"load main", "load main", "load note-n1"}));
  EXPECT_EQ(h.host().window_labels(), (std::vector<std::string>{"main", "note-n1"}));

  // Pages that go (a reload, a crash) destroy nothing: the windows stay.
  close_socket(first);
  close_socket(note);
  tcp::socket probe = open_socket(io, h, "/note-window.html?noteId=probe");
  auto after = h.hooks(4);
  EXPECT_EQ(after.back(), "load note-probe");
  EXPECT_EQ(h.host().window_labels(), (std::vector<std::string>{"main", "note-n1", "note-probe"}));

  // A destroy closes the window's sockets, prints the close and runs the hook.
  ASSERT_TRUE(h.host().close_window("main").ok());
  EXPECT_EQ(h.hooks(6).back(), "destroyed main");
  EXPECT_EQ(read_to_end(second).find("\x88\x02\x03\xe8"), 0u);  // the close frame, code 1000
  EXPECT_FALSE(h.host().has_window("main"));
  EXPECT_EQ(h.hooks(6)[4], "out {\"closed\":\"main\"}");
  EXPECT_EQ(h.host().close_window("main").code(), StatusCode::kNotFound);
}

TEST(ServeHost, RepliesArriveWholeInEveryLengthForm) {
  LiveHost h(5s);
  asio::io_context io;
  tcp::socket s = open_socket(io, h, "/");
  // `{"id":N,"ok":` and `}` wrap the reply; sizes are those of the whole payload, around
  // the 7-bit, 16-bit and 64-bit length forms, and one of several megabytes.
  struct Case {
    std::size_t payload;
    std::size_t header;
  } cases[] = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {6u << 20, 10}};
  int id = 0;
  for (const Case& c : cases) {
    const std::string prefix = fmt::format("{{\"id\":{},\"ok\":", ++id);
    const std::size_t n = c.payload - prefix.size() - 1;
    send_frame(s, ws::Opcode::kText, fmt::format(R"({{"id":{},"cmd":"sized","args":{{"n":{}}}}})", id, n));
    auto [head, payload] = read_frame(s);
    EXPECT_EQ(static_cast<std::uint8_t>(head[0]), 0x81) << c.payload;  // one final text frame
    EXPECT_EQ(head.size(), c.header) << c.payload;
    ASSERT_EQ(payload.size(), c.payload);
    EXPECT_TRUE(payload == prefix + reply_of_size(n) + "}") << c.payload;
  }
  // An error text is escaped into the envelope.
  send_frame(s, ws::Opcode::kText, R"({"id":"e","cmd":"refused","args":{"text":"no \"way\"\n"}})");
  EXPECT_EQ(read_frame(s).second, R"({"id":"e","err":"no \"way\"\n"})");
  close_socket(s);
}

// Messages that threads send to a page at once (each written by its own thread while the
// socket takes them, the rest by the host) arrive whole, each thread's in the order sent,
// and before an answer sent after them; the page reads nothing until all are sent.
TEST(ServeHost, MessagesSentFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  LiveHost h(5s);
  asio::io_context io;
  tcp::socket s = open_socket(io, h, "/");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  send_frame(s, ws::Opcode::kText,
             fmt::format(R"({{"id":7,"cmd":"burst","args":{{"threads":{},"each":{}}}}})", kThreads, kEach));
  std::vector<int> next(kThreads, 0);
  for (int seen = 0; seen < kThreads * kEach; ++seen) {
    auto [head, payload] = read_frame(s);
    ASSERT_EQ(static_cast<std::uint8_t>(head[0]), 0x81);
    auto event = json::parse(payload);
    ASSERT_TRUE(event.ok()) << payload.substr(0, 200);
    ASSERT_EQ((*event)["event"], "burst") << payload.substr(0, 200);
    const Json& p = (*event)["payload"];
    const int t = p.at("t").get<int>();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(p.at("i").get<int>(), next[t]) << "thread " << t;
    EXPECT_TRUE(json::dump(p.at("pad")) == burst_pad(next[t])) << "thread " << t << " event " << next[t];
    ++next[t];
  }
  EXPECT_EQ(read_frame(s).second, R"({"id":7,"ok":null})");
  close_socket(s);
}

// Calls are read and refused as on every host, and the socket's page is the calling window
// whatever the message names.
TEST(ServeHost, CallsAreReadAsOnEveryHostAndTheSocketNamesTheWindow) {
  LiveHost h(5s);
  asio::io_context io;
  tcp::socket s = open_socket(io, h, "/note-window.html?noteId=n1");
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"who","window":"main","args":{"window":"main","label":"main"}})", R"({"id":1,"ok":"note-n1"})"},
      {R"({"id":2,"cmd":"who","bytes":"aGk=","args":{"a":1}})", R"({"id":2,"ok":"note-n1:hi"})"},
      {R"({"id":3,"cmd":"who","bytes":"aGk"})", R"({"id":3,"err":"ipc: \"bytes\" is not valid base64"})"},
      {R"({"id":"x"})", R"({"id":"x","err":"ipc: a message needs a \"cmd\" string"})"},
      {R"({"cmd":"who"})", R"({"id":null,"err":"ipc: a call needs an \"id\" that is a number or a string"})"},
      {"[1]", R"({"id":null,"err":"ipc: a message must be an object"})"},
      {"{\"id\":4,\"cmd\":\"wh\xffo\"}", R"({"id":null,"err":"ipc: a message must be an object"})"},
      {R"({"emit":1})", R"({"id":null,"err":"serve: \"emit\" and \"target\" must be strings"})"},
  };
  for (const Case& c : cases) {
    send_frame(s, ws::Opcode::kText, c.message);
    EXPECT_EQ(read_frame(s).second, c.reply) << c.message;
  }
  close_socket(s);
}

// The large answer's body, checked byte for byte; `answer` holds the head too.
void expect_large_body(const std::string& answer) {
  const std::size_t body_at = answer.find("\r\n\r\n") + 4;
  ASSERT_EQ(answer.size() - body_at, kLargeAnswer) << answer.substr(0, 400);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kLargeAnswer; ++i) {
    wrong += static_cast<std::uint8_t>(answer[body_at + i]) != static_cast<std::uint8_t>(i * 131 >> 3);
  }
  EXPECT_EQ(wrong, 0u);
}

// Reads one whole large answer from a kept connection and checks its body.
std::string read_large_answer(tcp::socket& s) {
  const std::string head_end = "\r\n\r\n";
  std::string answer;
  asio::read_until(s, asio::dynamic_buffer(answer), head_end);
  asio::read(s, asio::dynamic_buffer(answer),
             asio::transfer_exactly(answer.find(head_end) + head_end.size() + kLargeAnswer - answer.size()));
  expect_large_body(answer);
  return answer;
}

TEST(ServeHost, VaultRequestsReachTheHandlerBehindTheToken) {
  LiveHost h(5000ms);
  asio::io_context io;
  auto ask = [&](const std::string& target, const std::string& extra = "") {
    tcp::socket s = connect_to(io, h.host().http_port());
    asio::write(
        s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n"));
    return read_to_end(s);
  };
  const std::string query = "/vault/resource?res=a.png&k=nb&token=" + h.token;
  EXPECT_EQ(
      ask(query, "Range: bytes=0-2\r\n"),
      std::string("HTTP/1.1 206 Partial Content\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Set-Cookie: quillmar_token=") +
          h.token +
          "; Path=/; HttpOnly; SameSite=Strict\r\nContent-Type: image/png\r\nContent-Length: 3\r\n"
          "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n\x01\x02\x03");
  EXPECT_EQ(h.hooks(1).at(0), "vault " + query + " range=bytes=0-2");
  // A responder dropped unanswered still ends the request.
  std::string dropped = ask("/vault/resource?drop&token=" + h.token);
  EXPECT_EQ(dropped.rfind("HTTP/1.1 500 ", 0), 0u) << dropped;
  EXPECT_NE(dropped.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << dropped;
  // An answer larger than one write call offers the socket arrives whole and in order.
  expect_large_body(ask("/vault/resource?large&token=" + h.token));
  EXPECT_EQ(ask("/vault/resource?res=a.png&k=nb").rfind("HTTP/1.1 403 ", 0), 0u);
  EXPECT_EQ(ask("/vault/other?token=" + h.token).rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(h.hooks(4).size(), 4u);
}

TEST(ServeHost, AWorkersAnswerToAClientThatDoesNotReadLetsTheWorkerGoAndStillArrivesWhole) {
  LiveHost h(5000ms);
  asio::io_context io;
  tcp::socket s = connect_to(io, h.host().http_port());
  const std::string ask = "GET /vault/resource?large&token=" + h.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(ask));
  // Nothing is read until the worker is back: were it held until the client reads, this
  // would wait out its bound and fail. The rest of the answer goes out from the host.
  std::vector<std::string> seen = h.hooks(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "handed over");
  const std::string answer = read_large_answer(s);
  EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos) << answer.substr(0, 400);
  // The connection goes on: a second answer on it, sent by the worker as the client reads.
  asio::write(s, asio::buffer(ask));
  read_large_answer(s);
  // A client that goes away before its answer costs the host nothing: the next one is served.
  tcp::socket gone = connect_to(io, h.host().http_port());
  asio::write(gone, asio::buffer(ask));
  gone.close();
  const auto seen_all = h.hooks(6);
  EXPECT_EQ(std::count(seen_all.begin(), seen_all.end(), "handed over"), 3)
      << fmt::format("{}", fmt::join(seen_all, " | "));
  asio::write(s, asio::buffer(ask));
  read_large_answer(s);
  EXPECT_EQ(h.hooks(8).size(), 8u);  // every worker has let go before the host ends
}

TEST(ServeHost, LocalFilesAnswerOnlyWhatTheCheckAdmitsBehindTheToken) {
  quillmar::testing::TempDir files;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  std::filesystem::create_directories(files / "in" / "sub");
  quillmar::testing::write_file(files / "in" / "a b#1.PNG", png);
  quillmar::testing::write_file(files / "out.png", "outside");
  std::filesystem::create_symlink(files / "out.png", files / "in" / "link.png");
  const std::string inside = *os::canonicalize((files / "in").string());
  // The check the application installs: the file resolved, links followed, inside the folder.
  LiveHost h(5s, [inside](const std::string& file) {
    auto c = os::canonicalize(file);
    return c.ok() && os::is_within(inside, *c);
  });
  asio::io_context io;
  auto ask = [&](const std::string& method, const std::string& target) {
    tcp::socket s = connect_to(io, h.host().http_port());
    asio::write(s, asio::buffer(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return read_to_end(s);
  };
  const std::string token = "?token=" + h.token;
  const std::string at = "/asset" + os::percent_encode(inside, "/");
  struct Case {
    const char* what;
    std::string method, target;
    std::string status, type, body;
  } cases[] = {
      {"allowed", "GET", at + "/a%20b%231.PNG" + token, "200 OK", "image/png", png},
      {"outside the folder", "GET", "/asset" + os::percent_encode((files / "out.png").string(), "/") + token,
       "403 Forbidden", "text/plain", "forbidden"},
      {"a link out of it", "GET", at + "/link.png" + token, "403 Forbidden", "text/plain", "forbidden"},
      {"missing", "GET", at + "/none.png" + token, "403 Forbidden", "text/plain", "forbidden"},
      {"a folder", "GET", at + "/sub" + token, "404 Not Found", "text/plain", "not found"},
      {"an escaped NUL", "GET", at + "/a%20b%231.PNG%00.txt" + token, "403 Forbidden", "text/plain", "forbidden"},
      {"a malformed escape", "GET", at + "/a%2" + token, "403 Forbidden", "text/plain", "forbidden"},
      {"no token", "GET", at + "/a%20b%231.PNG", "403 Forbidden", "text/plain", "forbidden"},
      {"HEAD", "HEAD", at + "/a%20b%231.PNG" + token, "405 Method Not Allowed", "text/plain", ""},
      {"POST", "POST", at + "/a%20b%231.PNG" + token, "405 Method Not Allowed", "text/plain", ""},
  };
  for (const Case& c : cases) {
    std::string answer = ask(c.method, c.target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.what << ": " << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << c.what << ": " << answer;
    EXPECT_NE(answer.find(fmt::format("\r\nContent-Length: {}\r\n", c.body.size())), std::string::npos) << c.what;
    const auto end = answer.find("\r\n\r\n");
    EXPECT_EQ(end == std::string::npos ? "" : answer.substr(end + 4), c.body) << c.what;
  }
  EXPECT_NE(ask("HEAD", at + "/a%20b%231.PNG" + token).find("\r\nAllow: GET\r\n"), std::string::npos);
}

TEST(RequestHead, ReadsTheRequestLineAndFields) {
  auto h = parse_request_head(
      "GET /a%20b?token=x&y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding:  gzip, br \r\nX-Empty:");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->path, "/a%20b");
  EXPECT_EQ(h->query, "token=x&y=1");
  EXPECT_EQ(h->header("accept-encoding"), "gzip, br");
  EXPECT_EQ(h->header("x-empty"), "");
  EXPECT_EQ(h->header("missing"), "");
  for (const char* bad : {"", "GET", "GET /", "GET / HTTP/2", " / HTTP/1.1", "GET  HTTP/1.1"})
    EXPECT_FALSE(parse_request_head(bad)) << bad;
}

TEST(RequestHead, KeepAliveAndBrotliByTheFields) {
  struct Case {
    const char* head;
    bool keep_alive;
    bool brotli;
  } cases[] = {
      {"GET / HTTP/1.1", true, false},
      {"GET / HTTP/1.1\r\nConnection: close", false, false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close", false, false},
      {"GET / HTTP/1.0", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive", true, false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd", true, true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: BR;q=0.5", true, true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: br;q=0, gzip", true, false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: br;q=0.000", true, false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: brotli, gzip", true, false},
  };
  for (const auto& c : cases) {
    auto h = parse_request_head(c.head);
    ASSERT_TRUE(h) << c.head;
    EXPECT_EQ(h->keep_alive(), c.keep_alive) << c.head;
    EXPECT_EQ(h->accepts_brotli(), c.brotli) << c.head;
  }
}

TEST(RequestHead, CookieValueByExactName) {
  EXPECT_EQ(cookie_value("a=1; quillmar_token=t0k; b=2", "quillmar_token"), "t0k");
  EXPECT_EQ(cookie_value("xquillmar_token=no; quillmar_token=yes", "quillmar_token"), "yes");
  EXPECT_EQ(cookie_value("quillmar_token=first; quillmar_token=second", "quillmar_token"), "first");
  EXPECT_EQ(cookie_value("a=1", "quillmar_token"), "");
}

// A page's exit answers, then ends the host's loop with the page's code.
TEST(ServeHost, APageExitEndsTheLoopWithItsCode) {
  shell::PageServiceOptions services;
  services.operation_allowed = [](std::string_view, std::string_view label) { return label == "main"; };
  LiveHost h(5s, {}, std::move(services));
  asio::io_context io;
  tcp::socket note = open_socket(io, h, "/note-window.html?noteId=n1");
  send_frame(note, ws::Opcode::kText, R"({"id":1,"cmd":"plugin:process|exit","args":{"code":5}})");
  EXPECT_EQ(read_frame(note).second, R"({"id":1,"err":"not allowed: process|exit"})");
  tcp::socket main = open_socket(io, h, "/");
  send_frame(main, ws::Opcode::kText, R"({"id":2,"cmd":"plugin:process|exit","args":{"code":7}})");
  EXPECT_EQ(h.ended(), 7);
}

}  // namespace
}  // namespace quillmar::serve
