#include "quillmar/serve/serve_host.h"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/platform/process.h"
#include "quillmar/platform/random.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/json.h"
#include "quillmar/serve/pages.h"
#include "quillmar/serve/request_head.h"
#include "quillmar/serve/websocket.h"
#include "quillmar/shell/call_message.h"
#include "quillmar/shell/local_file.h"
#include "quillmar/shell/message_limits.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/shell/termination.h"

namespace quillmar::serve {

using tcp = asio::ip::tcp;

namespace {

constexpr const char* kCookieName = "quillmar_token";
constexpr std::string_view kLocalFileRoute = "/asset/";
// One message (a call, possibly a byte payload) at most: the limit both hosts share.
constexpr std::uint64_t kMaxMessage = shell::kMaxMessageBytes;
constexpr std::size_t kMaxHead = 16u << 10;
constexpr std::size_t kMaxRequestBody = 1u << 20;   // only the test hook takes a body
constexpr std::size_t kWriteCallBytes = 16u << 20;  // the most one write call offers the socket
// After a failed accept (out of descriptors) a listener waits this long before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string ui_root_for(const ServeOptions& options) {
  std::string dir = options.ui_dir;
  if (dir.empty()) {
    const char* env = std::getenv("QUILLMAR_UI_DIR");
    if (env == nullptr || *env == '\0') return {};
    dir = env;
  }
  auto canon = os::canonicalize(dir);
  return canon.ok() ? *canon : std::string();
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// A whole HTTP answer. `headers` are complete lines with their CRLF.
std::string http_answer(int status, const std::string& headers, std::string_view body, bool keep_alive,
                        bool head_only = false) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: {}\r\n\r\n", status,
                                reason_phrase(status), headers, body.size(), keep_alive ? "keep-alive" : "close");
  if (!head_only) out.append(body);
  return out;
}

void close_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes `socket` when the timer fires; the session's own handlers then end with an error.
template <class Session>
void arm_deadline(asio::steady_timer& timer, std::chrono::milliseconds after, const std::shared_ptr<Session>& session) {
  timer.expires_after(after);
  timer.async_wait([weak = std::weak_ptr<Session>(session)](asio::error_code ec) {
    if (ec) return;  // cancelled: the head arrived in time
    if (auto s = weak.lock()) s->on_deadline();
  });
}

// Accepts connections on `acceptor` until it closes, each on a strand of its own, handing
// them to `make`. After a failed accept (out of descriptors) it waits a little first.
template <class Make>
void accept_each(tcp::acceptor& acceptor, asio::steady_timer& retry, const std::atomic<bool>& stopping, Make make) {
  acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                        [&acceptor, &retry, &stopping, make](asio::error_code ec, tcp::socket socket) {
                          if (ec == asio::error::operation_aborted || stopping) return;
                          if (ec) {
                            retry.expires_after(kAcceptRetry);
                            retry.async_wait([&acceptor, &retry, &stopping, make](asio::error_code e) {
                              if (!e) accept_each(acceptor, retry, stopping, make);
                            });
                            return;
                          }
                          // Replies are small messages sent one by one: without this, Nagle's
                          // algorithm holds one back until the page's delayed ACK (about 40 ms).
                          asio::error_code ignored;
                          socket.set_option(tcp::no_delay(true), ignored);
                          make(std::move(socket));
                          accept_each(acceptor, retry, stopping, make);
                        });
}

}  // namespace

struct ServeHost::Io {
  // Where the sockets' messages are read and their file calls run, each socket in order on
  // a strand of its own, so that one page's large message never holds up another's. It is
  // declared first so that it goes last: the loop's end destroys the handlers still queued,
  // and the sessions they hold keep strands of this pool.
  asio::thread_pool intake{kIntakeThreads};
  asio::io_context ctx;
  asio::posix::stream_descriptor input{ctx};
  std::array<char, 4096> input_chunk{};
  tcp::acceptor pages{ctx};
  tcp::acceptor sockets{ctx};
  asio::steady_timer pages_retry{ctx};
  asio::steady_timer sockets_retry{ctx};
};

// One connection to the page listener: request heads under the header deadline, then the
// answer, as long as the client keeps the connection. Every handler runs on its strand.
class ServeHost::PageSession final : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(ServeHost& host, tcp::socket socket)
      : host_(host), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  void start() {
    // Writes from a worker never wait for room (see send_from_this_thread); the strand's own
    // writes wait through the event loop either way.
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    writes_off_strand_ = !ec;
    read_head();
  }
  void on_deadline() { close_socket(socket_); }

 private:
  void read_head() {
    arm_deadline(deadline_, host_.options_.header_deadline, shared_from_this());
    asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxHead), "\r\n\r\n",
                           [self = shared_from_this()](asio::error_code ec, std::size_t n) { self->on_head(ec, n); });
  }

  void on_head(asio::error_code ec, std::size_t n) {
    if (ec == asio::error::not_found) return finish(http_answer(431, "", "", false));
    if (ec) return close_socket(socket_);
    auto head = parse_request_head(std::string_view(in_).substr(0, n - 4));
    in_.erase(0, n);
    if (!head) return finish(http_answer(400, "", "", false));
    std::size_t length = 0;
    if (!head->header("transfer-encoding").empty()) return finish(http_answer(400, "", "", false));
    if (std::string cl = head->header("content-length"); !cl.empty()) {
      if (cl.find_first_not_of("0123456789") != std::string::npos) return finish(http_answer(400, "", "", false));
      if (cl.size() > 9 || std::stoul(cl) > kMaxRequestBody) return finish(http_answer(413, "", "", false));
      length = std::stoul(cl);
    }
    head_ = std::move(*head);
    if (in_.size() >= length) return answer(length);
    // The body is read under the same deadline as the head.
    asio::async_read(socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(length - in_.size()),
                     [self = shared_from_this(), length](asio::error_code e, std::size_t) {
                       if (e) return close_socket(self->socket_);
                       self->answer(length);
                     });
  }

  void answer(std::size_t length) {
    deadline_.cancel();
    std::string body = in_.substr(0, length);
    in_.erase(0, length);
    keep_alive_ = head_.keep_alive();
    // The session waits for a later answer, which always comes, once (the responder
    // answers even when dropped). One made on another thread (a vault worker) is written by
    // that thread, which spares waking the strand's thread for it; one made here goes
    // through the strand. The session goes with the answer, so that a responder a worker
    // still keeps afterwards holds nothing of the host.
    auto later = [self = shared_from_this()](std::string head, std::vector<std::uint8_t> body) mutable {
      auto session = std::move(self);
      if (!session) return;
      if (session->on_strand() || !session->writes_off_strand_) {
        return asio::post(session->socket_.get_executor(),
                          [session, head = std::move(head), body = std::move(body)]() mutable {
                            session->send(std::move(head), std::move(body));
                          });
      }
      ServeHost& host = session->host_;
      host.direct_sends_.fetch_add(1);
      session->send_from_this_thread(std::move(head), std::move(body));
      session.reset();
      host.direct_sends_.fetch_sub(1);
    };
    auto out = host_.answer_page_request(head_, body, keep_alive_, std::move(later));
    if (out) send(std::move(*out), {});
  }

  // Whether the caller runs on the session's strand (every handler of the session does).
  bool on_strand() {
    const auto executor = socket_.get_executor();
    const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  // Writes an answer on the calling thread, off the strand, as far as the socket takes it
  // without waiting; what is left then is sent from the strand, so a client that stops
  // reading holds no worker. Meanwhile the session has nothing under way on the socket: it
  // reads the next request only once the answer is written, and its header deadline was
  // cancelled before the answer was asked for.
  void send_from_this_thread(std::string head, std::vector<std::uint8_t> body) {
    const std::size_t total = head.size() + body.size();
    std::size_t done = 0;
    bool failed = false;
    while (done < total) {
      if (host_.stopping_) {
        failed = true;
        break;
      }
      asio::error_code ec;
      done += socket_.write_some(answer_parts(head, body, done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        failed = true;
        break;
      }
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), head = std::move(head), body = std::move(body), done, failed]() mutable {
                 if (failed) return close_socket(self->socket_);
                 if (done < head.size() + body.size()) return self->send(std::move(head), std::move(body), done);
                 if (!self->keep_alive_) return close_socket(self->socket_);
                 self->read_head();
               });
  }

  // Head and body from byte `from` of the two together.
  static std::array<asio::const_buffer, 2> answer_parts(const std::string& head, const std::vector<std::uint8_t>& body,
                                                        std::size_t from) {
    return {asio::buffer(head) + std::min(from, head.size()),
            asio::buffer(body) + (from > head.size() ? from - head.size() : 0)};
  }

  // Writes one answer (on the strand) from byte `from` of head and body together, then
  // reads the next request or closes.
  void send(std::string head, std::vector<std::uint8_t> body, std::size_t from = 0) {
    out_ = std::move(head);
    out_body_ = std::move(body);
    const auto parts = answer_parts(out_, out_body_, from);
    // As much per system call as the socket takes: the default of 64 KiB a call costs a
    // large answer (a 4 MiB range) dozens of calls and wake-ups.
    const auto as_much_as_taken = [](const asio::error_code& ec, std::size_t) -> std::size_t {
      return ec ? 0 : kWriteCallBytes;
    };
    asio::async_write(socket_, parts, as_much_as_taken, [self = shared_from_this()](asio::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return close_socket(self->socket_);
      self->out_.clear();
      self->out_body_ = {};
      self->read_head();
    });
  }

  // Sends a last answer, then closes.
  void finish(std::string answer) {
    deadline_.cancel();
    out_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](asio::error_code, std::size_t) { close_socket(self->socket_); });
  }

  ServeHost& host_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::string in_;
  std::string out_;
  std::vector<std::uint8_t> out_body_;
  RequestHead head_;
  bool keep_alive_ = false;
  bool writes_off_strand_ = false;  // set once, before the first request is read
};

// One connection to the WebSocket listener: the handshake under its deadline, then frames
// both ways. Reads and the state below run on its strand; other threads reach it through
// send() and close(). A message sent when nothing else is being written or waits to be is
// written by the sending thread itself (a file call's worker), as far as the socket takes
// it at once, sparing the wake-up of the strand's thread for each answer; the rest, and
// everything sent while a write is under way, goes out from the strand in order.
class ServeHost::SocketSession final : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(ServeHost& host, tcp::socket socket)
      : host_(host),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        intake_(asio::make_strand(host.io_->intake.get_executor())) {}

  // Set once, before the session is listed among the host's sockets.
  std::string label;
  // Set on the event loop once the page-load hook has run for this socket; the file calls
  // of its page sent to the loop (before then) and not yet run there. Both decide whether a
  // file call may run on the intake strand without overtaking what the page sent before.
  std::atomic<bool> page_loaded{false};
  std::atomic<int> file_calls_on_loop{0};

  void start() {
    // Set before any other thread knows the session: sending threads then never wait for
    // room, and the strand's writes wait through the event loop either way.
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    writes_off_strand_ = !ec;
    arm_deadline(deadline_, host_.options_.handshake_deadline, shared_from_this());
    asio::async_read_until(
        socket_, asio::dynamic_buffer(in_, kMaxHead), "\r\n\r\n",
        [self = shared_from_this()](asio::error_code ec, std::size_t n) { self->on_handshake(ec, n); });
  }
  void on_deadline() { shut(); }

  void send_text(std::string_view text) { send(Outgoing{ws::encode_frame(ws::Opcode::kText, text)}); }

  // One text message of `prefix`, `body` and `suffix`. The body (a command's reply, which
  // may run to many megabytes) is taken over and written straight after the frame header
  // in one gathered write, never copied into a frame of its own.
  void send_text(std::string_view prefix, std::string body, std::string suffix) {
    std::string head = ws::frame_header(ws::Opcode::kText, prefix.size() + body.size() + suffix.size());
    head.append(prefix);
    send(Outgoing{std::move(head), std::move(body), std::move(suffix)});
  }

  // Sends a close frame with `code`, then ends the connection; what is sent afterwards is
  // dropped.
  void close(std::uint16_t code) {
    {
      MutexLock l(out_mu_);
      stopped_ = true;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), code] { self->close_here(code); });
  }

 private:
  // What one write puts on the wire, in this order; most messages are the head alone.
  // `sent`: the bytes of the three already written.
  struct Outgoing {
    std::string head;
    std::string body;
    std::string tail;
    std::size_t sent = 0;
  };

  // The parts of `o` still to be written.
  static std::array<asio::const_buffer, 3> unsent_parts(const Outgoing& o) {
    std::size_t skip = o.sent;
    std::array<asio::const_buffer, 3> parts{asio::buffer(o.head), asio::buffer(o.body), asio::buffer(o.tail)};
    for (auto& part : parts) {
      const std::size_t n = std::min(skip, part.size());
      part += n;
      skip -= n;
    }
    return parts;
  }

  // Writes what the socket takes of `o` now, without waiting (the socket does not block);
  // false on an error of the connection, which the strand's write then meets too.
  bool write_now(Outgoing& o) REQUIRES(out_mu_) {
    const std::size_t total = o.head.size() + o.body.size() + o.tail.size();
    while (o.sent < total) {
      asio::error_code ec;
      o.sent += socket_.write_some(unsent_parts(o), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      if (ec == asio::error::interrupted) continue;
      if (ec) return false;
    }
    return true;
  }

  void send(Outgoing out) {
    bool to_strand = false;
    {
      MutexLock l(out_mu_);
      if (stopped_) return;
      if (!writing_ && queue_.empty() && open_for_messages_ && writes_off_strand_) {
        if (write_now(out) && out.sent == out.head.size() + out.body.size() + out.tail.size()) return;
        to_strand = true;  // the rest, or the error, is the strand's
      } else {
        to_strand = !writing_;
      }
      queue_.push_back(std::move(out));
    }
    if (to_strand) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  // Queues `o` from the strand and writes the queue.
  void send_here(Outgoing o) {
    {
      MutexLock l(out_mu_);
      queue_.push_back(std::move(o));
    }
    pump();
  }

  // Closes the socket once no thread writes to it; nothing is written afterwards.
  void shut() {
    MutexLock l(out_mu_);
    stopped_ = true;
    close_socket(socket_);
  }

  void on_handshake(asio::error_code ec, std::size_t n) {
    deadline_.cancel();
    if (ec) return finish();
    auto head = parse_request_head(std::string_view(in_).substr(0, n - 4));
    in_.erase(0, n);
    auto refuse = [&](int status) {
      closing_ = true;
      send_here(Outgoing{http_answer(status, "", "", false)});
    };
    if (!head) return refuse(400);
    if (head->method != "GET") return refuse(405);
    QueryMap query = parse_query(head->query);
    std::string query_token = query.count("token") != 0 ? query["token"] : std::string();
    if (!host_.token_ok(query_token, head->header("cookie"))) return refuse(403);
    // A browser names the page's origin; only our own pages may connect.
    if (auto o = head->headers.find("origin");
        o != head->headers.end() && o->second != fmt::format("http://127.0.0.1:{}", host_.http_port_)) {
      return refuse(403);
    }
    std::string connection = head->header("connection");
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string upgrade = head->header("upgrade");
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos ||
        head->header("sec-websocket-version") != "13" || head->header("sec-websocket-key").empty()) {
      return refuse(400);
    }
    auto decoded_path = os::percent_decode(head->path);
    label = window_label_for_page(decoded_path ? *decoded_path : std::string("/"), query);
    // The window is known before the page learns that it is connected, so an event sent to
    // it right after the page's open is never missed.
    {
      // Queued first, so that whatever is sent to the window from now on goes after it; it
      // is written only once the window is known.
      MutexLock l(out_mu_);
      queue_.push_back(Outgoing{
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          ws::accept_key(head->header("sec-websocket-key")) + "\r\n\r\n"});
      open_for_messages_ = true;
    }
    opened_ = true;
    host_.socket_opened(shared_from_this());
    pump();
    chunk_.resize(64u << 10);
    if (take_frames()) read_frames();
  }

  void read_frames() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
      if (ec) return self->finish();
      os::append_wiped(self->in_, std::string_view(self->chunk_.data(), n));
      os::wipe_memory(self->chunk_.data(), n);
      if (self->take_frames()) self->read_frames();
    });
  }

  // Handles every whole frame in the buffer; false once the connection is closing.
  bool take_frames() {
    while (!closing_) {
      ws::ParseResult r = ws::parse_frame(in_, kMaxMessage);
      if (r.state == ws::ParseState::kNeedMore) return true;
      if (r.state == ws::ParseState::kBad) return close_here(1002);
      if (r.state == ws::ParseState::kTooLarge) return close_here(1009);
      // Messages may carry passwords: what has been read is zeroed once it is used.
      os::erase_front_wiped(in_, r.consumed);
      ws::Frame& f = r.frame;
      struct WipePayload {
        std::string& text;
        ~WipePayload() { os::wipe_string(text); }
      } wipe_payload{f.payload};
      if (!f.masked) return close_here(1002);  // RFC 6455 5.1: a client frame must be masked
      switch (f.op) {
        case ws::Opcode::kPing:
          send_here(Outgoing{ws::encode_frame(ws::Opcode::kPong, f.payload)});
          break;
        case ws::Opcode::kPong:
          break;
        case ws::Opcode::kClose:
          return close_here(1000);
        case ws::Opcode::kBinary:
          return close_here(1003);
        case ws::Opcode::kText:
        case ws::Opcode::kContinuation: {
          if ((f.op == ws::Opcode::kText) == in_message_)
            return close_here(1002);  // a new text inside a message, or a stray continuation
          if (message_.size() + f.payload.size() > kMaxMessage) return close_here(1009);
          // A message in one frame (nearly all) is handed on as it is, never copied again.
          if (message_.empty() && f.fin)
            message_.swap(f.payload);
          else
            os::append_wiped(message_, f.payload);
          in_message_ = !f.fin;
          if (f.fin) take_message();
          break;
        }
      }
    }
    return false;
  }

  // The whole message goes to this socket's intake strand: parsed there, in the order the
  // page sent it, off the threads that read every socket's frames. A small one, with
  // nothing of this socket's left on that strand, is read here instead: it overtakes
  // nothing, takes no longer than its frame did, and spares a thread's wake-up on the way
  // to its answer. Wiped once handled.
  void take_message() {
    if (message_.size() <= kReadHere && intake_queued_.load(std::memory_order_acquire) == 0) {
      std::string text = std::move(message_);
      message_.clear();
      host_.handle_message(shared_from_this(), text);
      os::wipe_string(text);
      return;
    }
    intake_queued_.fetch_add(1, std::memory_order_relaxed);
    asio::post(intake_, [self = shared_from_this(), text = std::move(message_)]() mutable {
      self->host_.handle_message(self, text);
      os::wipe_string(text);
      self->intake_queued_.fetch_sub(1, std::memory_order_release);
    });
    message_.clear();
  }

  bool close_here(std::uint16_t code) {
    if (closing_) return false;
    closing_ = true;
    {
      // The close frame is the last message.
      MutexLock l(out_mu_);
      queue_.push_back(Outgoing{ws::encode_frame(ws::Opcode::kClose, ws::close_payload(code))});
      stopped_ = true;
    }
    pump();
    return false;
  }

  // Writes the queue in order (on the strand); once it is drained after a close, the
  // socket goes. The element being written stays at the front, where other threads'
  // messages, queued behind it, move it not.
  void pump() {
    {
      MutexLock l(out_mu_);
      if (writing_) return;
      if (!queue_.empty()) {
        writing_ = true;
        asio::async_write(socket_, unsent_parts(queue_.front()),
                          [self = shared_from_this()](asio::error_code ec, std::size_t) { self->written(ec); });
        return;
      }
    }
    if (closing_) finish();
  }

  void written(asio::error_code ec) {
    {
      MutexLock l(out_mu_);
      writing_ = false;
      queue_.pop_front();
      if (ec) {
        queue_.clear();
        stopped_ = true;
      }
    }
    if (ec) return finish();
    pump();
  }

  // The connection ends (read side or write side, whichever first): the page is gone.
  void finish() {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    deadline_.cancel();
    // The host lets go of the page before the peer sees the end of the connection.
    if (opened_) host_.socket_closed(this);
    shut();
  }

  ServeHost& host_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::vector<char> chunk_;  // sized once the handshake is done: idle handshakes stay small
  asio::strand<asio::thread_pool::executor_type> intake_;
  // The largest message read on the socket's own strand.
  static constexpr std::size_t kReadHere = 64 << 10;
  std::atomic<int> intake_queued_{0};  // messages posted to intake_ and not yet handled
  std::string in_;
  std::string message_;
  bool in_message_ = false;
  // What is to be written, and who writes: the strand (an asynchronous write under way,
  // writing_) or, with nothing queued or under way, a sending thread holding out_mu_.
  Mutex out_mu_;
  std::deque<Outgoing> queue_ GUARDED_BY(out_mu_);
  bool writing_ GUARDED_BY(out_mu_) = false;
  bool open_for_messages_ GUARDED_BY(out_mu_) = false;  // the switch of protocols is queued
  bool stopped_ GUARDED_BY(out_mu_) = false;            // closing or closed: nothing more is written
  bool writes_off_strand_ = false;                      // set once, before the handshake is read
  bool closing_ = false;
  bool opened_ = false;
  bool finished_ = false;
};

ServeHost::ServeHost(ServeOptions options)
    : options_(std::move(options)), token_(os::random_hex(24)), io_(std::make_unique<Io>()) {
  services_ =
      std::make_unique<shell::PageServices>(options_.page_services, *this, static_cast<shell::PageWindows&>(*this));
}

ServeHost::~ServeHost() {
  stop();
  for (auto& t : io_threads_) t.join();
  io_->intake.join();
  // An answer being written by the thread that made it ends at its next write once the host
  // stops; the sessions it holds must go before the event loop does.
  while (direct_sends_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The descriptor is the caller's (standard input): it stays open.
  if (io_->input.is_open()) (void)io_->input.release();
}

bool ServeHost::token_ok(const std::string& query_token, const std::string& cookie_header) const {
  auto same = [this](const std::string& t) {
    return t.size() == token_.size() && CRYPTO_memcmp(t.data(), token_.data(), t.size()) == 0;
  };
  return same(query_token) || same(cookie_value(cookie_header, kCookieName));
}

Status ServeHost::start(ServeCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  ui_root_ = ui_root_for(options_);
  if (ui_root_.empty() && !options_.pages) fmt::print(stderr, "[serve] no built interface found; pages answer 404\n");
  auto listen = [](tcp::acceptor& acceptor, int port, const char* what) -> Result<int> {
    asio::error_code ec;
    tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor.open(at.protocol(), ec);
    if (!ec && port != 0) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Status::IoError(port != 0
                                 ? fmt::format("{} listener: cannot bind 127.0.0.1:{}: {}", what, port, ec.message())
                                 : fmt::format("{} listener: cannot bind 127.0.0.1: {}", what, ec.message()));
    }
    return static_cast<int>(acceptor.local_endpoint().port());
  };
  QM_ASSIGN_OR_RETURN(ws_port_, listen(io_->sockets, 0, "websocket"));
  QM_ASSIGN_OR_RETURN(http_port_, listen(io_->pages, options_.port, "http"));
  accept_each(io_->pages, io_->pages_retry, stopping_,
              [this](tcp::socket s) { std::make_shared<PageSession>(*this, std::move(s))->start(); });
  accept_each(io_->sockets, io_->sockets_retry, stopping_,
              [this](tcp::socket s) { std::make_shared<SocketSession>(*this, std::move(s))->start(); });
  if (options_.input_fd >= 0) {
    asio::error_code ec;
    io_->input.assign(options_.input_fd, ec);
    input_open_ = !ec;
    if (input_open_) read_input();
  }
  for (unsigned i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { io_->ctx.run(); });
  return Status::Ok();
}

namespace {

// The status line and headers of a handler's answer: its own headers, in order, after the
// ones every page answer has; a Content-Length is added only when it gives none.
std::string answer_head(const shell::SchemeAnswer& a, const std::string& page_headers, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n{}", a.status, reason_phrase(a.status), page_headers);
  for (const auto& [name, value] : a.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (shell::find_header(a.headers, "Content-Length") == nullptr)
    out += fmt::format("Content-Length: {}\r\n", a.body.size());
  out += fmt::format("Connection: {}\r\n\r\n", keep_alive ? "keep-alive" : "close");
  return out;
}

}  // namespace

void ServeHost::start_vault_request(const RequestHead& head, const std::string& page_headers, bool keep_alive,
                                    Deliver deliver) {
  shell::SchemeRequest request;
  request.uri = head.target;
  for (const auto& [name, value] : head.headers) request.headers.emplace_back(name, value);
  const bool head_only = head.method == "HEAD";
  shell::SchemeAnswer unanswered;
  unanswered.status = 500;
  unanswered.headers.emplace_back("Access-Control-Allow-Origin", "*");
  auto respond = shell::once_responder(
      [page_headers, keep_alive, head_only, deliver = std::move(deliver)](shell::SchemeAnswer a) {
        std::string out = answer_head(a, page_headers, keep_alive);
        if (head_only) a.body.clear();
        deliver(std::move(out), std::move(a.body));
      },
      std::move(unanswered));
  try {
    callbacks_.on_vault(std::move(request), std::move(respond));
  } catch (const std::exception& e) {
    // The responder's last copy went with the unwinding and has answered 500.
    fmt::print(stderr, "[serve] vault request failed: {}\n", e.what());
  }
}

std::optional<std::string> ServeHost::answer_page_request(const RequestHead& head, const std::string& body,
                                                          bool keep_alive, Deliver deliver) {
  const bool head_only = head.method == "HEAD";
  std::string headers = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  auto plain = [&](int status, std::string_view type, std::string_view text, std::string_view cache = "no-store") {
    return http_answer(status, headers + fmt::format("Cache-Control: {}\r\nContent-Type: {}\r\n", cache, type), text,
                       keep_alive, head_only);
  };
  QueryMap query = parse_query(head.query);
  std::string query_token = query.count("token") != 0 ? query["token"] : std::string();
  if (!token_ok(query_token, head.header("cookie"))) return plain(403, "text/plain", "forbidden");
  if (!query_token.empty())
    headers += fmt::format("Set-Cookie: {}={}; Path=/; HttpOnly; SameSite=Strict\r\n", kCookieName, token_);
  // The route's escapes belong to the file's path: a malformed one names no file rather
  // than making a bad request.
  if (head.path.rfind(kLocalFileRoute, 0) == 0 && options_.local_file_allowed) {
    if (head.method != "GET") {
      headers += "Allow: GET\r\n";
      return plain(405, "text/plain", "");
    }
    shell::SchemeAnswer a = shell::answer_local_file(std::string_view(head.path).substr(kLocalFileRoute.size() - 1),
                                                     options_.local_file_allowed);
    std::string out = answer_head(a, headers + "Cache-Control: no-store\r\n", keep_alive);
    deliver(std::move(out), std::move(a.body));
    return std::nullopt;
  }
  std::optional<std::string> path = os::percent_decode(head.path);
  if (!path) return plain(400, "text/plain", "");
  const bool get = head.method == "GET" || head_only;
  if (get && *path == "/__serve/ws") {
    return plain(200, "application/json", json::dump(Json{{"ws", fmt::format("ws://127.0.0.1:{}", ws_port_)}}));
  }
  if (options_.test_hooks && head.method == "POST" && *path == "/__test/emit") {
    auto v = json::parse(body);
    if (!v.ok() || !v->is_object() || !v->contains("event") || !(*v)["event"].is_string())
      return plain(400, "text/plain", "");
    std::string label = v->value("label", std::string("*"));
    std::string payload = v->contains("payload") ? json::dump((*v)["payload"]) : std::string("null");
    emit((*v)["event"].get<std::string>(), label, payload);
    return plain(200, "application/json", "{}");
  }
  if (get && *path == "/vault/resource" && callbacks_.on_vault) {
    start_vault_request(head, headers, keep_alive, std::move(deliver));
    return std::nullopt;
  }
  if (!get || *path == "/vault" || path->rfind("/vault/", 0) == 0 || *path == "/asset" ||
      path->rfind(kLocalFileRoute, 0) == 0)
    return plain(404, "text/plain", "");
  if (!ui_root_.empty()) {
    std::optional<std::string> file = resolve_page_file(ui_root_, head.path);
    if (!file) return plain(404, "text/plain", "");
    auto bytes = os::read_file(*file);
    if (!bytes.ok()) return plain(500, "text/plain", "");
    std::string key = file->substr(ui_root_.size());
    if (options_.page_policy && key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
      headers += "Content-Security-Policy: " + options_.page_policy(key, ws_port_) + "\r\n";
    }
    return plain(200, shell::mime_type_for_name(*file), *bytes, cache_control_for(key));
  }
  std::optional<PageFile> page = options_.pages ? options_.pages(head.path, head.accepts_brotli()) : std::nullopt;
  if (!page) return plain(404, "text/plain", "");
  headers += "Vary: Accept-Encoding\r\n";
  if (options_.page_policy && page->key.size() > 5 && page->key.compare(page->key.size() - 5, 5, ".html") == 0) {
    headers += "Content-Security-Policy: " + options_.page_policy(page->key, ws_port_) + "\r\n";
  }
  if (page->brotli) headers += "Content-Encoding: br\r\n";
  return plain(200, page->mime, page->body, cache_control_for(page->key));
}

std::string ServeHost::ready_line() const {
  return fmt::format("{{\"serve\": \"http://127.0.0.1:{}/?token={}\"}}", http_port_, token_);
}

void ServeHost::socket_opened(const std::shared_ptr<SocketSession>& s) {
  {
    MutexLock l(mu_);
    sockets_[s.get()] = {s->label, s};
    created_.insert(s->label);  // the window stays when its page goes, until it is destroyed
  }
  run_on_main([this, label = s->label, weak = std::weak_ptr<SocketSession>(s)] {
    services_->forget_page(label);
    if (callbacks_.on_page_load) callbacks_.on_page_load(label);
    if (auto session = weak.lock()) session->page_loaded = true;
  });
}

void ServeHost::socket_closed(const SocketSession* s) {
  MutexLock l(mu_);
  sockets_.erase(s);
}

void ServeHost::handle_message(const std::shared_ptr<SocketSession>& conn, const std::string& text) {
  auto parsed = shell::parse_message_object(text);
  if (!parsed.ok()) return conn->send_text(shell::reply_text("null", false, parsed.status().message()));
  Json& v = *parsed;
  // A window event from the page to other windows: {"emit": name, "target": label or "*", "payload"}.
  if (auto e = v.find("emit"); e != v.end()) {
    auto target = v.find("target");
    if (!e->is_string() || (target != v.end() && !target->is_string()))
      return conn->send_text(shell::reply_text("null", false, "serve: \"emit\" and \"target\" must be strings"));
    std::string label = target == v.end() ? std::string("*") : target->get<std::string>();
    auto payload = v.find("payload");
    emit(e->get<std::string>(), label, payload == v.end() ? std::string("null") : json::dump(*payload));
    return;
  }
  // The socket's page is the calling window, whatever the message says.
  shell::Call call = shell::read_call(v, conn->label, true);
  if (!call.ok()) return conn->send_text(shell::reply_text(call.id, false, std::move(call.refusal)));
  std::weak_ptr<SocketSession> weak = conn;
  call.message.respond = shell::framed_responder(std::move(call.id), [weak](shell::ReplyFrame f) {
    auto c = weak.lock();
    if (!c) return;  // the page went away; nobody waits for the answer
    c->send_text(f.head, std::move(f.body), std::move(f.tail));
  });
  if (call.page_service()) {
    std::string op = call.service_op();
    // The file service's calls go from here to the services' file pool (in order per path),
    // once its page load has run and none of its earlier file calls still waits on the loop
    // to be queued there: the page's own order holds, and its file work never holds up
    // another window. Every other service runs on the loop.
    const bool file_call = op.starts_with("fs|");
    if (file_call && conn->page_loaded && conn->file_calls_on_loop == 0)
      return services_->call_file(call.message.window, std::move(op), std::move(call.message.args),
                                  std::move(call.message.respond));
    if (file_call) ++conn->file_calls_on_loop;
    return run_on_main([this, conn, file_call, op = std::move(op), m = std::move(call.message)]() mutable {
      if (!file_call) return services_->call(m.window, op, m.args, std::move(m.respond));
      services_->call_file(m.window, std::move(op), std::move(m.args), std::move(m.respond));
      --conn->file_calls_on_loop;
    });
  }
  shell::CommandMessage& msg = call.message;
  // With nothing still waiting on the loop (a page load, an earlier command), an asynchronous
  // command starts from here in its turn, sparing a thread wake-up.
  if (callbacks_.start_async && loop_.settled() && callbacks_.start_async(msg)) return;
  if (callbacks_.on_command) run_on_main([this, m = std::move(msg)]() mutable { callbacks_.on_command(std::move(m)); });
}

void ServeHost::run() { loop_.run(); }

void ServeHost::stop() {
  if (stopping_.exchange(true)) return;
  io_->ctx.stop();
  io_->intake.stop();
  loop_.quit();
}

void ServeHost::end_app(int code) {
  exit_code_ = code;
  stop();
}

std::vector<std::string> ServeHost::window_labels() const {
  MutexLock l(mu_);
  std::set<std::string> labels = created_;
  for (auto& [key, entry] : sockets_) labels.insert(entry.label);
  return {labels.begin(), labels.end()};
}

bool ServeHost::has_window(const std::string& label) const {
  auto labels = window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

Status ServeHost::create_window(const shell::WindowOptions& options) {
  if (has_window(options.label)) return Status::AlreadyExists("a window labelled " + options.label + " already exists");
  MutexLock l(mu_);
  created_.insert(options.label);
  return Status::Ok();
}

Status ServeHost::close_window(const std::string& label) {
  if (!on_main_thread()) {
    if (!has_window(label)) return Status::NotFound("window not found: " + label);
    run_on_main([this, label] { (void)destroy_window(label); });
    return Status::Ok();
  }
  return destroy_window(label);
}

Status ServeHost::destroy_window(const std::string& label) {
  std::vector<std::shared_ptr<SocketSession>> matching;
  bool known;
  {
    MutexLock l(mu_);
    known = created_.erase(label) != 0;
    for (auto& [key, entry] : sockets_) {
      if (entry.label != label) continue;
      known = true;
      if (auto s = entry.session.lock()) matching.push_back(std::move(s));
    }
  }
  if (!known) return Status::NotFound("window not found: " + label);
  for (auto& s : matching) s->close(1000);
  flags_.erase(label);
  services_->forget_page(label);
  print(Json{{"closed", label}});
  if (callbacks_.on_window_destroyed) callbacks_.on_window_destroyed(label);
  emit("window:destroyed", "*", json::dump(Json{{"label", label}}));
  return Status::Ok();
}

Status ServeHost::show_window(const std::string& label) {
  return has_window(label) ? Status::Ok() : Status::NotFound("window not found: " + label);
}
Status ServeHost::unminimize_window(const std::string& label) { return show_window(label); }
Status ServeHost::focus_window(const std::string& label) { return show_window(label); }
Status ServeHost::set_window_theme(const std::string& label, const std::string& theme) {
  QM_TRY(show_window(label));
  run_on_main([this, label, theme] { flags_[label].theme = theme == "light" ? "light" : "dark"; });
  return Status::Ok();
}

void ServeHost::emit(const std::string& event, const std::string& label, const std::string& payload_json) {
  std::string text = "{\"event\":" + json::dump(event) +
                     ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
  std::vector<std::shared_ptr<SocketSession>> targets;
  {
    MutexLock l(mu_);
    for (auto& [key, entry] : sockets_) {
      if (label != "*" && entry.label != label) continue;
      if (auto s = entry.session.lock()) targets.push_back(std::move(s));
    }
  }
  for (auto& s : targets) s->send_text(text);
}

void ServeHost::run_on_main(std::function<void()> fn) { loop_.post(std::move(fn)); }

bool ServeHost::on_main_thread() const { return loop_.on_loop_thread(); }

Status ServeHost::open_external(const std::string& target) {
  fmt::print(stderr, "[serve] open {}\n", target);
  return Status::Ok();
}

Status ServeHost::reveal(const std::string& path, shell::RevealMode) {
  fmt::print(stderr, "[serve] reveal {}\n", path);
  return Status::Ok();
}

Result<std::vector<std::string>> ServeHost::pick_files(const shell::FileDialogOptions&) {
  return Status::Unavailable("no dialogs in serve mode");
}

Result<bool> ServeHost::message_dialog(const std::string& text, bool, shell::MessageKind kind) {
  fmt::print(stderr, "[serve] dialog ({}): {}\n", shell::message_kind_name(kind), text);
  return true;
}

Result<std::string> ServeHost::open_page_window(const shell::WindowOptions& o) {
  std::string page = o.url;
  if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
  const auto q = page.find('?');
  const std::string path = page.substr(0, q), query = q == std::string::npos ? std::string() : page.substr(q + 1);
  auto decoded = os::percent_decode(path);
  if (!decoded || window_label_for_page(*decoded, parse_query(query)) != o.label) {
    return Status::InvalidArgument("the label " + o.label + " is not the one of the page " + o.url);
  }
  QM_TRY(create_window(o));
  if (!o.theme.empty()) flags_[o.label].theme = o.theme;
  flags_[o.label].decorated = o.decorations;
  const std::string address =
      fmt::format("http://127.0.0.1:{}{}{}token={}", http_port_, page, q == std::string::npos ? "?" : "&", token_);
  print(Json{{"window", o.label}, {"url", address}});
  return std::string("null");
}

Status ServeHost::request_close(const std::string& label) {
  // As on the desktop: a page that listens for the request decides; otherwise the window goes.
  QM_TRY(show_window(label));
  if (services_->listens(label, shell::kCloseRequested)) {
    emit(shell::kCloseRequested, label, "null");
    return Status::Ok();
  }
  return destroy_window(label);
}

bool ServeHost::has_page(const std::string& label) const {
  MutexLock l(mu_);
  return std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& entry) { return entry.second.label == label; });
}

Status ServeHost::close_for_termination(const std::string& label) {
  return has_page(label) ? request_close(label) : destroy_window(label);
}

Status ServeHost::window_action(const std::string& label, shell::WindowAction a) {
  switch (a) {
    case shell::WindowAction::kClose:
      return request_close(label);
    case shell::WindowAction::kDestroy:
      return destroy_window(label);
    case shell::WindowAction::kFocus:
      QM_TRY(show_window(label));
      for (auto& [l, f] : flags_) f.focused = false;
      flags_[label].focused = true;
      flags_[label].minimized = false;
      return Status::Ok();
    case shell::WindowAction::kMinimize:
    case shell::WindowAction::kUnminimize:
      QM_TRY(show_window(label));
      flags_[label].minimized = a == shell::WindowAction::kMinimize;
      return Status::Ok();
    case shell::WindowAction::kToggleMaximize: {
      QM_TRY(show_window(label));
      // No real window changes size here; the page hears the resize it would get.
      bool& maximized = flags_[label].maximized;
      maximized = !maximized;
      emit("window:resized", label, maximized ? R"({"width":1920,"height":1080})" : R"({"width":1280,"height":800})");
      return Status::Ok();
    }
    case shell::WindowAction::kStartDrag:
      return show_window(label);
  }
  return show_window(label);
}

Status ServeHost::set_decorations(const std::string& label, bool on) {
  QM_TRY(show_window(label));
  flags_[label].decorated = on;
  return Status::Ok();
}

Status ServeHost::set_content_protected(const std::string& label, bool on) {
  QM_TRY(show_window(label));
  flags_[label].content_protected = on;
  return Status::Ok();
}

Result<shell::WindowFlags> ServeHost::window_flags(const std::string& label) {
  QM_TRY(show_window(label));
  shell::WindowFlags f = flags_[label];
  if (f.theme.empty()) f.theme = "dark";
  return f;
}

namespace {
// The answer of a dialog nobody answered.
Json cancelled_answer(const std::string& kind) { return kind == "message" ? Json(false) : Json(); }
}  // namespace

void ServeHost::show_dialog(const std::string&, const shell::DialogRequest& d, shell::DialogDone done) {
  if (!input_open_) return done(cancelled_answer(d.kind));
  const long n = next_dialog_++;
  dialogs_[n] = PendingDialog{d.kind, std::move(done)};
  Json filters = Json::array();
  for (const shell::FileFilter& f : d.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  print(Json{{"dialog", n},
             {"kind", d.kind},
             {"title", d.title},
             {"directory", d.directory},
             {"multiple", d.multiple},
             {"defaultPath", d.default_path},
             {"message", d.message},
             {"ask", d.ask},
             {"messageKind", shell::message_kind_name(d.message_kind)},
             {"okLabel", d.ok_label},
             {"cancelLabel", d.cancel_label},
             {"filters", std::move(filters)}});
}

void ServeHost::print(const Json& line) {
  if (options_.print_line) return options_.print_line(json::dump(line));
  std::fputs((json::dump(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void ServeHost::read_input() {
  io_->input.async_read_some(asio::buffer(io_->input_chunk), [this](asio::error_code ec, std::size_t n) {
    if (ec) return run_on_main([this] { input_closed(); });
    std::string text(io_->input_chunk.data(), n);
    run_on_main([this, text = std::move(text)] {
      input_ += text;
      for (auto nl = input_.find('\n'); nl != std::string::npos; nl = input_.find('\n')) {
        std::string line = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        take_input(line);
      }
    });
    read_input();
  });
}

void ServeHost::input_closed() {
  input_open_ = false;
  auto waiting = std::move(dialogs_);
  dialogs_.clear();
  for (auto& [n, d] : waiting) d.done(cancelled_answer(d.kind));
}

void ServeHost::take_input(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto v = json::parse(line);
  auto text = [&](const char* key) -> std::string {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!v.ok() || !v->is_object()) {
    fmt::print(stderr, "[serve] input is not a JSON object: {}\n", line);
  } else if (auto d = v->find("dialog"); d != v->end() && d->is_number_integer()) {
    auto it = dialogs_.find(d->get<long>());
    if (it == dialogs_.end()) return (void)fmt::print(stderr, "[serve] no dialog {} is open\n", d->get<long>());
    PendingDialog p = std::move(it->second);
    dialogs_.erase(it);
    p.done(v->contains("answer") ? (*v)["answer"] : cancelled_answer(p.kind));
  } else if (std::string label = text("close"); !label.empty()) {
    if (Status s = request_close(label); !s.ok()) fmt::print(stderr, "[serve] close: {}\n", s.message());
  } else if (std::string focus = text("focus"); !focus.empty()) {
    if (window_action(focus, shell::WindowAction::kFocus).ok()) emit("window:focus", focus, "true");
  } else if (auto drop = v->find("drop"); drop != v->end()) {
    take_drop(*drop);
  } else if (std::string gone = text("destroy"); !gone.empty()) {
    if (Status s = destroy_window(gone); !s.ok()) fmt::print(stderr, "[serve] destroy: {}\n", s.message());
  } else {
    fmt::print(stderr, "[serve] unknown input: {}\n", line);
  }
}

// Files dropped from the desktop onto a window, as the shell reports them to the page:
// {"window": label, "paths": [...], "x": n, "y": n}.
void ServeHost::take_drop(const Json& drop) {
  auto label = drop.find("window");
  auto paths = drop.find("paths");
  bool ok = drop.is_object() && label != drop.end() && label->is_string() && paths != drop.end() && paths->is_array();
  Json files = Json::array();
  if (ok) {
    for (const Json& p : *paths) {
      if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().find('\0') != std::string::npos)
        ok = false;
      else
        files.push_back(p);
    }
  }
  auto number = [&](const char* key) {
    auto it = drop.find(key);
    return it != drop.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  if (!ok) return (void)fmt::print(stderr, "[serve] a drop needs \"window\" and string \"paths\"\n");
  if (options_.file_dropped)
    for (const Json& p : files) options_.file_dropped(p.get<std::string>());
  emit("window:file-drop", label->get<std::string>(),
       json::dump(Json{{"paths", files}, {"x", number("x")}, {"y", number("y")}}));
}

int run_serve(const ServeOptions& given, const std::function<void(shell::StateRegistry&)>& register_state,
              const std::function<void(shell::CommandTable&)>& register_commands, const ServeHooks& hooks) {
  ServeOptions options = given;
  if (const char* env = std::getenv("QUILLMAR_SERVE_TEST_HOOKS"); env != nullptr && std::string(env) == "1")
    options.test_hooks = true;

  // Every thread started from here on inherits the blocked signals; one thread waits for them.
  os::block_termination_signals();

  // The store service reaches the application handle's store files, made just below.
  shell::StoreFiles* stores = nullptr;
  options.page_services.stores = [&stores] { return stores; };
  if (options.page_services.data_dir.empty()) options.page_services.data_dir = options.data_dir;
  if (options.input_fd < 0) options.input_fd = 0;  // the user's side: standard input
  ServeHost host(options);
  shell::Runtime runtime(std::max(4u, std::thread::hardware_concurrency()), 64);
  shell::StateRegistry states;
  register_state(states);
  shell::AppHandle app(host, runtime, states, options.data_dir);
  stores = &app.stores();
  shell::CommandTable table;
  register_commands(table);
  shell::Dispatcher dispatcher(app, table);
  ServeCallbacks callbacks;
  callbacks.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  callbacks.start_async = [&](shell::CommandMessage& m) { return dispatcher.start_async(m); };
  if (hooks.page_load) callbacks.on_page_load = [&](const std::string& label) { hooks.page_load(app, label); };
  if (hooks.window_destroyed)
    callbacks.on_window_destroyed = [&](const std::string& label) { hooks.window_destroyed(app, label); };
  if (hooks.vault) {
    callbacks.on_vault = [&](shell::SchemeRequest r, shell::SchemeResponder done) {
      hooks.vault(app, std::move(r), std::move(done));
    };
  }
  if (Status s = host.start(std::move(callbacks)); !s.ok()) {
    fmt::print(stderr, "[serve] {}\n", s.message());
    return 1;
  }
  std::atomic<bool> signalled{false};
  std::atomic<bool> loop_ended{false};
  std::thread waiter([&] {
    shell::TerminationSteps steps;
    steps.request_close = [&host] {
      if (Status s = host.close_for_termination("main"); !s.ok())
        fmt::print(stderr, "[serve] close: {}\n", s.message());
    };
    steps.end = [&] {
      signalled = true;
      host.stop();
    };
    steps.ended = [&] { return loop_ended.load(); };
    // A tab closed after the close request went out never answers it.
    steps.unattended = [&host] { return !host.has_page("main"); };
    shell::end_on_termination(host, steps);
  });
  int rc = 0;
  // Set-up runs first on the event loop, as the desktop's does; the address is printed once
  // it is done, so that no page can connect before.
  host.run_on_main([&] {
    if (hooks.setup) {
      if (Status s = hooks.setup(app); !s.ok()) {
        fmt::print(stderr, "[serve] setup: {}\n", s.message());
        rc = 1;
        os::signal_termination_to(waiter);
        return;
      }
    }
    std::fputs((host.ready_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  host.run();
  // A page's exit ended the loop: the waiter still waits for its signal (or for the main
  // window to go, when a signal came meanwhile).
  loop_ended = true;
  if (!signalled) os::signal_termination_to(waiter);
  dispatcher.wait_idle();
  if (hooks.exit) hooks.exit(app);
  runtime.shutdown();
  waiter.join();
  return rc != 0 ? rc : host.exit_code();
}

}  // namespace quillmar::serve
