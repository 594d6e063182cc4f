#include "quillmar/serve/serve_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <httplib.h>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/json.h"
#include "quillmar/serve/pages.h"
#include "quillmar/serve/websocket.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::serve {

namespace {

constexpr const char* kCookieName = "quillmar_token";
constexpr std::uint64_t kMaxMessage = 16u << 20;
constexpr std::size_t kMaxHandshake = 16u << 10;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of one cookie in a Cookie header.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string item = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return {};
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ui_root_for(const ServeOptions& options) {
  std::string dir = options.ui_dir;
  if (dir.empty()) {
    const char* env = std::getenv("QUILLMAR_UI_DIR");
    dir = env != nullptr && *env != '\0' ? env : QUILLMAR_UI_DIST;
  }
  auto canon = os::canonicalize(dir);
  return canon.ok() ? *canon : std::string();
}

}  // namespace

struct ServeHost::Connection {
  int fd = -1;
  std::string label;
  std::mutex send_mu;
  std::atomic<bool> open{true};

  bool send_frame(ws::Opcode op, std::string_view payload) {
    std::lock_guard l(send_mu);
    if (!open) return false;
    if (!send_all(fd, ws::encode_frame(op, payload))) {
      open = false;
      return false;
    }
    return true;
  }
  bool send_text(std::string_view text) { return send_frame(ws::Opcode::kText, text); }
  void close(std::uint16_t code) {
    send_frame(ws::Opcode::kClose, ws::close_payload(code));
    open = false;
    ::shutdown(fd, SHUT_RDWR);
  }
};

struct ServeHost::Http {
  httplib::Server server;
};

ServeHost::ServeHost(ServeOptions options) : options_(std::move(options)), token_(os::random_hex(24)), http_(std::make_unique<Http>()) {}

ServeHost::~ServeHost() {
  stop();
  if (http_thread_.joinable()) http_thread_.join();
  if (ws_thread_.joinable()) ws_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : conns_) ::shutdown(c->fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  if (ws_fd_ >= 0) ::close(ws_fd_);
}

bool ServeHost::token_ok(const std::string& query_token, const std::string& cookie_header) const {
  auto same = [this](const std::string& t) { return t.size() == token_.size() && CRYPTO_memcmp(t.data(), token_.data(), t.size()) == 0; };
  return same(query_token) || same(cookie_value(cookie_header, kCookieName));
}

Status ServeHost::start(std::function<void(shell::CommandMessage)> on_command) {
  on_command_ = std::move(on_command);
  ui_root_ = ui_root_for(options_);
  if (ui_root_.empty()) fmt::print(stderr, "[serve] no built interface found; pages answer 404\n");

  // The WebSocket listener.
  ws_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ws_fd_ < 0) return Status::IoError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(ws_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ws_fd_, 64) != 0) {
    return Status::IoError(std::string("websocket listener: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(ws_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  ws_port_ = ntohs(addr.sin_port);

  auto& svr = http_->server;
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    std::string query_token = req.has_param("token") ? req.get_param_value("token") : std::string();
    if (!token_ok(query_token, req.get_header_value("Cookie"))) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!query_token.empty()) {
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/__serve/ws", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(json::dump(Json{{"ws", fmt::format("ws://127.0.0.1:{}", ws_port_)}}), "application/json");
  });
  if (options_.test_hooks) {
    svr.Post("/__test/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto v = json::parse(req.body);
      if (!v.ok() || !v->is_object() || !v->contains("event") || !(*v)["event"].is_string()) {
        res.status = 400;
        return;
      }
      std::string label = v->value("label", std::string("*"));
      std::string payload = v->contains("payload") ? json::dump((*v)["payload"]) : std::string("null");
      emit((*v)["event"].get<std::string>(), label, payload);
      res.set_content("{}", "application/json");
    });
  }
  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // The `vault` content scheme has no loopback form yet; its paths stay reserved.
    if (req.path == "/vault" || req.path.rfind("/vault/", 0) == 0) {
      res.status = 404;
      return;
    }
    std::optional<std::string> file = ui_root_.empty() ? std::nullopt : resolve_page_file(ui_root_, req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    auto body = os::read_file(*file);
    if (!body.ok()) {
      res.status = 500;
      return;
    }
    res.set_content(std::move(*body), mime_type_for(*file).c_str());
  });
  if (options_.port == 0) {
    http_port_ = svr.bind_to_any_port("127.0.0.1");
    if (http_port_ <= 0) return Status::IoError("http listener: cannot bind 127.0.0.1");
  } else {
    if (!svr.bind_to_port("127.0.0.1", options_.port)) return Status::IoError(fmt::format("http listener: cannot bind 127.0.0.1:{}", options_.port));
    http_port_ = options_.port;
  }
  http_thread_ = std::thread([this] { http_->server.listen_after_bind(); });
  ws_thread_ = std::thread([this] { accept_loop(); });
  return Status::Ok();
}

std::string ServeHost::ready_line() const {
  return fmt::format("{{\"serve\": \"http://127.0.0.1:{}/?token={}\"}}", http_port_, token_);
}

void ServeHost::accept_loop() {
  while (!stopping_) {
    pollfd p{ws_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int fd = ::accept4(ws_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard l(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    conn_threads_.emplace_back([this, conn] { serve_connection(conn); });
  }
}

bool ServeHost::handshake(Connection& conn, std::string& accept_response) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHandshake) return false;
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // A client sends nothing after its handshake before the answer, so the head is all.
  head.resize(head.find("\r\n\r\n"));
  auto refuse = [&](const char* status) {
    send_all(conn.fd, fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    return false;
  };
  std::size_t eol = head.find("\r\n");
  std::string request_line = head.substr(0, eol);
  std::map<std::string, std::string> headers;
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? head.size() : next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  if (request_line.rfind("GET ", 0) != 0) return refuse("405 Method Not Allowed");
  std::size_t sp = request_line.find(' ', 4);
  std::string target = request_line.substr(4, sp == std::string::npos ? std::string::npos : sp - 4);
  std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  QueryMap query = parse_query(q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1));
  std::string query_token = query.count("token") != 0 ? query["token"] : std::string();
  if (!token_ok(query_token, headers["cookie"])) return refuse("403 Forbidden");
  // A browser names the page's origin; only our own pages may connect.
  if (auto o = headers.find("origin"); o != headers.end() && o->second != fmt::format("http://127.0.0.1:{}", http_port_)) {
    return refuse("403 Forbidden");
  }
  if (lower(headers["upgrade"]) != "websocket" || lower(headers["connection"]).find("upgrade") == std::string::npos ||
      headers["sec-websocket-version"] != "13" || headers["sec-websocket-key"].empty()) {
    return refuse("400 Bad Request");
  }
  auto decoded_path = os::percent_decode(path);
  conn.label = window_label_for_page(decoded_path ? *decoded_path : std::string("/"), query);
  accept_response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    ws::accept_key(headers["sec-websocket-key"]) + "\r\n\r\n";
  return true;
}

void ServeHost::serve_connection(std::shared_ptr<Connection> conn) {
  std::string accept_response;
  if (!handshake(*conn, accept_response)) {
    ::close(conn->fd);
    return;
  }
  // The window is known before the page learns that it is connected, so an event sent to
  // it right after the page's open is never missed.
  std::uint64_t id;
  {
    std::lock_guard l(mu_);
    id = next_conn_++;
    conns_[id] = conn;
  }
  if (!send_all(conn->fd, accept_response)) conn->open = false;
  std::string buffer;
  std::string message;
  bool in_message = false;
  char chunk[65536];
  while (conn->open) {
    ws::ParseResult r = ws::parse_frame(buffer, kMaxMessage);
    if (r.state == ws::ParseState::kNeedMore) {
      ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (r.state == ws::ParseState::kBad) {
      conn->close(1002);
      break;
    }
    if (r.state == ws::ParseState::kTooLarge) {
      conn->close(1009);
      break;
    }
    buffer.erase(0, r.consumed);
    ws::Frame& f = r.frame;
    if (!f.masked) {  // RFC 6455 5.1: a client frame must be masked
      conn->close(1002);
      break;
    }
    switch (f.op) {
      case ws::Opcode::kPing: conn->send_frame(ws::Opcode::kPong, f.payload); break;
      case ws::Opcode::kPong: break;
      case ws::Opcode::kClose: conn->close(1000); break;
      case ws::Opcode::kBinary: conn->close(1003); break;
      case ws::Opcode::kText:
      case ws::Opcode::kContinuation: {
        if ((f.op == ws::Opcode::kText) == in_message) {  // a new text inside a message, or a stray continuation
          conn->close(1002);
          break;
        }
        if (message.size() + f.payload.size() > kMaxMessage) {
          conn->close(1009);
          break;
        }
        message += f.payload;
        in_message = !f.fin;
        if (f.fin) {
          handle_message(conn, message);
          message.clear();
        }
        break;
      }
    }
  }
  conn->open = false;
  {
    std::lock_guard l(mu_);
    conns_.erase(id);
  }
  ::close(conn->fd);
}

void ServeHost::handle_message(const std::shared_ptr<Connection>& conn, const std::string& text) {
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
  std::weak_ptr<Connection> weak = conn;
  msg.respond = [weak, id_text](bool ok, const std::string& result) {
    auto c = weak.lock();
    if (!c) return;  // the page went away; nobody waits for the answer
    if (ok) c->send_text("{\"id\":" + id_text + ",\"ok\":" + result + "}");
    else c->send_text("{\"id\":" + id_text + ",\"err\":" + json::dump(result) + "}");
  };
  run_on_main([this, m = std::move(msg)]() mutable { on_command_(std::move(m)); });
}

void ServeHost::run() { loop_.run(); }

void ServeHost::stop() {
  if (stopping_.exchange(true)) return;
  http_->server.stop();
  loop_.quit();
}

std::vector<std::string> ServeHost::window_labels() const {
  std::lock_guard l(mu_);
  std::set<std::string> labels = created_;
  for (auto& [id, c] : conns_) labels.insert(c->label);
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
  std::vector<std::shared_ptr<Connection>> matching;
  bool known;
  {
    std::lock_guard l(mu_);
    known = created_.erase(label) != 0;
    for (auto& [id, c] : conns_) {
      if (c->label == label) matching.push_back(c);
    }
  }
  if (!known && matching.empty()) return Status::NotFound("window not found: " + label);
  for (auto& c : matching) c->close(1000);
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
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : conns_) {
      if (label == "*" || c->label == label) targets.push_back(c);
    }
  }
  for (auto& c : targets) c->send_text(text);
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
              const std::function<void(shell::CommandTable&)>& register_commands) {
  ServeOptions options = given;
  if (const char* hooks = std::getenv("QUILLMAR_SERVE_TEST_HOOKS"); hooks != nullptr && std::string(hooks) == "1") options.test_hooks = true;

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
  if (Status s = host.start([&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); }); !s.ok()) {
    fmt::print(stderr, "[serve] {}\n", s.message());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    host.stop();
  });
  std::fputs((host.ready_line() + "\n").c_str(), stdout);
  std::fflush(stdout);
  host.run();
  dispatcher.wait_idle();
  runtime.shutdown();
  waiter.join();
  return 0;
}

}  // namespace quillmar::serve
