#include "quillmar/serve/serve_host.h"

#include "quillmar/shell/message_limits.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <asio.hpp>
#include <fmt/core.h>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/platform/random.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/json.h"
#include "quillmar/serve/pages.h"
#include "quillmar/serve/request_head.h"
#include "quillmar/serve/websocket.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::serve {

using tcp = asio::ip::tcp;

namespace {

constexpr const char* kCookieName = "quillmar_token";
// One message (a call, possibly a byte payload) at most: the limit both hosts share.
constexpr std::uint64_t kMaxMessage = shell::kMaxMessageBytes;
constexpr std::size_t kMaxHead = 16u << 10;
constexpr std::size_t kMaxRequestBody = 1u << 20;  // only the test hook takes a body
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
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
  }
}

// A whole HTTP answer. `headers` are complete lines with their CRLF.
std::string http_answer(int status, const std::string& headers, std::string_view body, bool keep_alive, bool head_only = false) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: {}\r\n\r\n", status, reason_phrase(status),
                                headers, body.size(), keep_alive ? "keep-alive" : "close");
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
  acceptor.async_accept(asio::make_strand(acceptor.get_executor()), [&acceptor, &retry, &stopping, make](asio::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      retry.expires_after(kAcceptRetry);
      retry.async_wait([&acceptor, &retry, &stopping, make](asio::error_code e) {
        if (!e) accept_each(acceptor, retry, stopping, make);
      });
      return;
    }
    make(std::move(socket));
    accept_each(acceptor, retry, stopping, make);
  });
}

}  // namespace

struct ServeHost::Io {
  asio::io_context ctx;
  tcp::acceptor pages{ctx};
  tcp::acceptor sockets{ctx};
  asio::steady_timer pages_retry{ctx};
  asio::steady_timer sockets_retry{ctx};
};

// One connection to the page listener: request heads under the header deadline, then the
// answer, as long as the client keeps the connection. Every handler runs on its strand.
class ServeHost::PageSession final : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(ServeHost& host, tcp::socket socket) : host_(host), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  void start() { read_head(); }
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
    out_ = host_.answer_page_request(head_, body, keep_alive_);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return close_socket(self->socket_);
      self->out_.clear();
      self->read_head();
    });
  }

  // Sends a last answer, then closes.
  void finish(std::string answer) {
    deadline_.cancel();
    out_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](asio::error_code, std::size_t) { close_socket(self->socket_); });
  }

  ServeHost& host_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::string in_;
  std::string out_;
  RequestHead head_;
  bool keep_alive_ = false;
};

// One connection to the WebSocket listener: the handshake under its deadline, then frames
// both ways. Reads, writes and the state below run on its strand; other threads reach it
// through send() and close(), which post there.
class ServeHost::SocketSession final : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(ServeHost& host, tcp::socket socket) : host_(host), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  // Set once, before the session is listed among the host's sockets.
  std::string label;

  void start() {
    arm_deadline(deadline_, host_.options_.handshake_deadline, shared_from_this());
    asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxHead), "\r\n\r\n",
                           [self = shared_from_this()](asio::error_code ec, std::size_t n) { self->on_handshake(ec, n); });
  }
  void on_deadline() { close_socket(socket_); }

  void send_text(std::string_view text) { send(ws::encode_frame(ws::Opcode::kText, text)); }

  void send(std::string frame) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      if (self->closing_) return;
      self->queue_.push_back(std::move(f));
      self->pump();
    });
  }

  // Sends a close frame with `code`, then ends the connection.
  void close(std::uint16_t code) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), code] { self->close_here(code); });
  }

 private:
  void on_handshake(asio::error_code ec, std::size_t n) {
    deadline_.cancel();
    if (ec) return finish();
    auto head = parse_request_head(std::string_view(in_).substr(0, n - 4));
    in_.erase(0, n);
    auto refuse = [&](int status) {
      queue_.push_back(http_answer(status, "", "", false));
      closing_ = true;
      pump();
    };
    if (!head) return refuse(400);
    if (head->method != "GET") return refuse(405);
    QueryMap query = parse_query(head->query);
    std::string query_token = query.count("token") != 0 ? query["token"] : std::string();
    if (!host_.token_ok(query_token, head->header("cookie"))) return refuse(403);
    // A browser names the page's origin; only our own pages may connect.
    if (auto o = head->headers.find("origin"); o != head->headers.end() && o->second != fmt::format("http://127.0.0.1:{}", host_.http_port_)) {
      return refuse(403);
    }
    std::string connection = head->header("connection");
    std::transform(connection.begin(), connection.end(), connection.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string upgrade = head->header("upgrade");
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos || head->header("sec-websocket-version") != "13" ||
        head->header("sec-websocket-key").empty()) {
      return refuse(400);
    }
    auto decoded_path = os::percent_decode(head->path);
    label = window_label_for_page(decoded_path ? *decoded_path : std::string("/"), query);
    // The window is known before the page learns that it is connected, so an event sent to
    // it right after the page's open is never missed.
    opened_ = true;
    host_.socket_opened(shared_from_this());
    queue_.push_back("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     ws::accept_key(head->header("sec-websocket-key")) + "\r\n\r\n");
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
        case ws::Opcode::kPing: queue_.push_back(ws::encode_frame(ws::Opcode::kPong, f.payload)); pump(); break;
        case ws::Opcode::kPong: break;
        case ws::Opcode::kClose: return close_here(1000);
        case ws::Opcode::kBinary: return close_here(1003);
        case ws::Opcode::kText:
        case ws::Opcode::kContinuation: {
          if ((f.op == ws::Opcode::kText) == in_message_) return close_here(1002);  // a new text inside a message, or a stray continuation
          if (message_.size() + f.payload.size() > kMaxMessage) return close_here(1009);
          os::append_wiped(message_, f.payload);
          in_message_ = !f.fin;
          if (f.fin) {
            host_.handle_message(shared_from_this(), message_);
            os::wipe_string(message_);
          }
          break;
        }
      }
    }
    return false;
  }

  bool close_here(std::uint16_t code) {
    if (closing_) return false;
    queue_.push_back(ws::encode_frame(ws::Opcode::kClose, ws::close_payload(code)));
    closing_ = true;
    pump();
    return false;
  }

  // Writes the queue in order; once it is drained after a close, the socket goes.
  void pump() {
    if (writing_) return;
    if (queue_.empty()) {
      if (closing_) finish();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](asio::error_code ec, std::size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return self->finish();
      }
      self->pump();
    });
  }

  // The connection ends (read side or write side, whichever first): the page is gone.
  void finish() {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    deadline_.cancel();
    // The host lets go of the page before the peer sees the end of the connection.
    if (opened_) host_.socket_closed(this);
    close_socket(socket_);
  }

  ServeHost& host_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::vector<char> chunk_;  // sized once the handshake is done: idle handshakes stay small
  std::string in_;
  std::string message_;
  bool in_message_ = false;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool opened_ = false;
  bool finished_ = false;
};

ServeHost::ServeHost(ServeOptions options) : options_(std::move(options)), token_(os::random_hex(24)), io_(std::make_unique<Io>()) {}

ServeHost::~ServeHost() {
  stop();
  for (auto& t : io_threads_) t.join();
}

bool ServeHost::token_ok(const std::string& query_token, const std::string& cookie_header) const {
  auto same = [this](const std::string& t) { return t.size() == token_.size() && CRYPTO_memcmp(t.data(), token_.data(), t.size()) == 0; };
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
      return Status::IoError(port != 0 ? fmt::format("{} listener: cannot bind 127.0.0.1:{}: {}", what, port, ec.message())
                                       : fmt::format("{} listener: cannot bind 127.0.0.1: {}", what, ec.message()));
    }
    return static_cast<int>(acceptor.local_endpoint().port());
  };
  QM_ASSIGN_OR_RETURN(ws_port_, listen(io_->sockets, 0, "websocket"));
  QM_ASSIGN_OR_RETURN(http_port_, listen(io_->pages, options_.port, "http"));
  accept_each(io_->pages, io_->pages_retry, stopping_, [this](tcp::socket s) { std::make_shared<PageSession>(*this, std::move(s))->start(); });
  accept_each(io_->sockets, io_->sockets_retry, stopping_, [this](tcp::socket s) { std::make_shared<SocketSession>(*this, std::move(s))->start(); });
  for (unsigned i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { io_->ctx.run(); });
  return Status::Ok();
}

std::string ServeHost::answer_page_request(const RequestHead& head, const std::string& body, bool keep_alive) {
  const bool head_only = head.method == "HEAD";
  std::string headers = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  auto plain = [&](int status, std::string_view type, std::string_view text, std::string_view cache = "no-store") {
    return http_answer(status, headers + fmt::format("Cache-Control: {}\r\nContent-Type: {}\r\n", cache, type), text, keep_alive, head_only);
  };
  QueryMap query = parse_query(head.query);
  std::string query_token = query.count("token") != 0 ? query["token"] : std::string();
  if (!token_ok(query_token, head.header("cookie"))) return plain(403, "text/plain", "forbidden");
  if (!query_token.empty()) headers += fmt::format("Set-Cookie: {}={}; Path=/; HttpOnly; SameSite=Strict\r\n", kCookieName, token_);
  std::optional<std::string> path = os::percent_decode(head.path);
  if (!path) return plain(400, "text/plain", "");
  const bool get = head.method == "GET" || head_only;
  if (get && *path == "/__serve/ws") {
    return plain(200, "application/json", json::dump(Json{{"ws", fmt::format("ws://127.0.0.1:{}", ws_port_)}}));
  }
  if (options_.test_hooks && head.method == "POST" && *path == "/__test/emit") {
    auto v = json::parse(body);
    if (!v.ok() || !v->is_object() || !v->contains("event") || !(*v)["event"].is_string()) return plain(400, "text/plain", "");
    std::string label = v->value("label", std::string("*"));
    std::string payload = v->contains("payload") ? json::dump((*v)["payload"]) : std::string("null");
    emit((*v)["event"].get<std::string>(), label, payload);
    return plain(200, "application/json", "{}");
  }
  // The `vault` content scheme has no loopback form yet; its paths stay reserved.
  if (!get || *path == "/vault" || path->rfind("/vault/", 0) == 0) return plain(404, "text/plain", "");
  if (!ui_root_.empty()) {
    std::optional<std::string> file = resolve_page_file(ui_root_, head.path);
    if (!file) return plain(404, "text/plain", "");
    auto bytes = os::read_file(*file);
    if (!bytes.ok()) return plain(500, "text/plain", "");
    std::string key = file->substr(ui_root_.size());
    return plain(200, mime_type_for(*file), *bytes, cache_control_for(key));
  }
  std::optional<PageFile> page = options_.pages ? options_.pages(head.path, head.accepts_brotli()) : std::nullopt;
  if (!page) return plain(404, "text/plain", "");
  headers += "Vary: Accept-Encoding\r\n";
  if (page->brotli) headers += "Content-Encoding: br\r\n";
  return plain(200, page->mime, page->body, cache_control_for(page->key));
}

std::string ServeHost::ready_line() const {
  return fmt::format("{{\"serve\": \"http://127.0.0.1:{}/?token={}\"}}", http_port_, token_);
}

void ServeHost::socket_opened(const std::shared_ptr<SocketSession>& s) {
  {
    std::lock_guard l(mu_);
    sockets_[s.get()] = {s->label, s};
  }
  if (callbacks_.on_page_load) run_on_main([this, label = s->label] { callbacks_.on_page_load(label); });
}

void ServeHost::socket_closed(const SocketSession* s) {
  std::string label = s->label;
  bool last = true;
  {
    std::lock_guard l(mu_);
    sockets_.erase(s);
    for (auto& [key, entry] : sockets_) {
      if (entry.label == label) last = false;
    }
    // The page was the window: once its last page is gone, so is the window.
    if (last) created_.erase(label);
  }
  if (last && callbacks_.on_window_destroyed) run_on_main([this, label] { callbacks_.on_window_destroyed(label); });
}

void ServeHost::handle_message(const std::shared_ptr<SocketSession>& conn, const std::string& text) {
  auto reject = [&](const std::string& id_text, const std::string& reason) {
    conn->send_text("{\"id\":" + id_text + ",\"err\":" + json::dump("serve: " + reason) + "}");
  };
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return reject("null", "a message must hold a JSON object");
  const Json& v = *parsed;
  // A window event from the page to other windows: {"emit": name, "target": label or "*", "payload"}.
  if (auto e = v.find("emit"); e != v.end()) {
    auto target = v.find("target");
    if (!e->is_string() || (target != v.end() && !target->is_string())) return reject("null", "\"emit\" and \"target\" must be strings");
    std::string label = target == v.end() ? std::string("*") : target->get<std::string>();
    auto payload = v.find("payload");
    emit(e->get<std::string>(), label, payload == v.end() ? std::string("null") : json::dump(*payload));
    return;
  }
  auto id_it = v.find("id");
  if (id_it == v.end() || !(id_it->is_number_integer() || id_it->is_string())) return reject("null", "a call needs an \"id\" that is a number or a string");
  std::string id_text = json::dump(*id_it);
  auto cmd_it = v.find("cmd");
  if (cmd_it == v.end() || !cmd_it->is_string()) return reject(id_text, "a call needs a \"cmd\" string");
  shell::CommandMessage msg;
  msg.name = cmd_it->get<std::string>();
  msg.window = conn->label;
  if (auto a = v.find("args"); a != v.end() && !a->is_null()) msg.args = *a;
  std::weak_ptr<SocketSession> weak = conn;
  msg.respond = [weak, id_text](bool ok, const std::string& result) {
    auto c = weak.lock();
    if (!c) return;  // the page went away; nobody waits for the answer
    if (ok) c->send_text("{\"id\":" + id_text + ",\"ok\":" + result + "}");
    else c->send_text("{\"id\":" + id_text + ",\"err\":" + json::dump(result) + "}");
  };
  if (callbacks_.on_command) run_on_main([this, m = std::move(msg)]() mutable { callbacks_.on_command(std::move(m)); });
}

void ServeHost::run() { loop_.run(); }

void ServeHost::stop() {
  if (stopping_.exchange(true)) return;
  io_->ctx.stop();
  loop_.quit();
}

std::vector<std::string> ServeHost::window_labels() const {
  std::lock_guard l(mu_);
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
  std::lock_guard l(mu_);
  created_.insert(options.label);
  return Status::Ok();
}

Status ServeHost::close_window(const std::string& label) {
  std::vector<std::shared_ptr<SocketSession>> matching;
  bool known;
  {
    std::lock_guard l(mu_);
    known = created_.erase(label) != 0;
    for (auto& [key, entry] : sockets_) {
      if (entry.label != label) continue;
      known = true;
      if (auto s = entry.session.lock()) matching.push_back(std::move(s));
    }
  }
  if (!known) return Status::NotFound("window not found: " + label);
  for (auto& s : matching) s->close(1000);
  return Status::Ok();
}

Status ServeHost::show_window(const std::string& label) {
  return has_window(label) ? Status::Ok() : Status::NotFound("window not found: " + label);
}
Status ServeHost::unminimize_window(const std::string& label) { return show_window(label); }
Status ServeHost::focus_window(const std::string& label) { return show_window(label); }
Status ServeHost::set_window_theme(const std::string& label, const std::string&) { return show_window(label); }

void ServeHost::emit(const std::string& event, const std::string& label, const std::string& payload_json) {
  std::string text = "{\"event\":" + json::dump(event) + ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
  std::vector<std::shared_ptr<SocketSession>> targets;
  {
    std::lock_guard l(mu_);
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

Result<std::vector<std::string>> ServeHost::pick_files(const shell::FileDialogOptions&) {
  return Status::Unavailable("no dialogs in serve mode");
}

Result<bool> ServeHost::message_dialog(const std::string& text, bool) {
  fmt::print(stderr, "[serve] dialog: {}\n", text);
  return true;
}

int run_serve(const ServeOptions& given, const std::function<void(shell::StateRegistry&)>& register_state,
              const std::function<void(shell::CommandTable&)>& register_commands, const ServeHooks& hooks) {
  ServeOptions options = given;
  if (const char* env = std::getenv("QUILLMAR_SERVE_TEST_HOOKS"); env != nullptr && std::string(env) == "1") options.test_hooks = true;

  // Every thread started from here on inherits the blocked signals; one thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ServeHost host(options);
  shell::Runtime runtime(std::max(4u, std::thread::hardware_concurrency()), 64);
  shell::StateRegistry states;
  register_state(states);
  shell::AppHandle app(host, runtime, states, options.data_dir);
  shell::CommandTable table;
  register_commands(table);
  shell::Dispatcher dispatcher(app, table);
  ServeCallbacks callbacks;
  callbacks.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  if (hooks.page_load) callbacks.on_page_load = [&](const std::string& label) { hooks.page_load(app, label); };
  if (hooks.window_destroyed) callbacks.on_window_destroyed = [&](const std::string& label) { hooks.window_destroyed(app, label); };
  if (Status s = host.start(std::move(callbacks)); !s.ok()) {
    fmt::print(stderr, "[serve] {}\n", s.message());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    host.stop();
  });
  int rc = 0;
  // Set-up runs first on the event loop, as the desktop's does; the address is printed once
  // it is done, so that no page can connect before.
  host.run_on_main([&] {
    if (hooks.setup) {
      if (Status s = hooks.setup(app); !s.ok()) {
        fmt::print(stderr, "[serve] setup: {}\n", s.message());
        rc = 1;
        pthread_kill(waiter.native_handle(), SIGTERM);
        return;
      }
    }
    std::fputs((host.ready_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  host.run();
  dispatcher.wait_idle();
  runtime.shutdown();
  waiter.join();
  return rc;
}

}  // namespace quillmar::serve
