#include "quillmar/resources/drag_server.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {
namespace {

using asio::ip::tcp;

constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kMimeLimit = 128;
constexpr std::string_view kFallbackMime = "application/octet-stream";
constexpr std::string_view kNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The request line split at runs of white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < line.size()) {
    std::size_t len = records::utf8_char_length(line, i);
    if (len == 0) len = 1;  // cannot happen on repaired text; keeps the walk moving
    if (records::is_unicode_white_space(records::code_point_at(line, i, len))) {
      if (i > start) pieces.push_back(line.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (line.size() > start) pieces.push_back(line.substr(start));
  return pieces;
}

// The token a request asks for, or the fixed answer it gets instead.
struct Route {
  std::string_view refusal;  // kNotAllowed or kNotFound; empty when `token` is to be looked up
  std::string token;
};

Route route_request(std::string_view received) {
  const std::string text = records::to_valid_utf8(received);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto pieces = split_white_space(line);
  if (pieces.size() < 2 || pieces[0] != "GET") return {kNotAllowed, {}};
  std::string_view target = pieces[1];
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  // At most three pieces: "drag", the token, and a rest that is never looked at.
  const auto first = target.find('/');
  if (first == std::string_view::npos || target.substr(0, first) != "drag") return {kNotFound, {}};
  std::string_view token = target.substr(first + 1);
  if (auto second = token.find('/'); second != std::string_view::npos) token = token.substr(0, second);
  return {{}, std::string(token)};
}

// Removes the entries whose age has reached the lifetime; their bytes wipe themselves.
void purge_expired(DragFileStore& store, std::int64_t now_nanos) {
  const std::int64_t lifetime = std::chrono::nanoseconds(kDragEntryLifetime).count();
  std::erase_if(store.files, [&](const auto& e) { return now_nanos - e.second.created_nanos >= lifetime; });
}

}  // namespace

std::string drag_content_type(std::string_view mime_type) {
  if (mime_type.size() > kMimeLimit) return std::string(kFallbackMime);
  for (unsigned char c : mime_type) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '/' && c != '_')
      return std::string(kFallbackMime);
  }
  return std::string(mime_type);
}

std::string content_disposition_value(std::string_view filename) {
  std::string fallback;
  const std::string valid = records::to_valid_utf8(filename);
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t len = records::utf8_char_length(valid, i);
    if (len == 0) len = 1;
    const char32_t c = records::code_point_at(valid, i, len);
    fallback += (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    i += len;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char b : valid) {
    if (is_ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
      encoded += static_cast<char>(b);
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xF];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Result<std::pair<std::uint16_t, std::string>> prepare_drag_file(DragFileStore& store, std::string_view base64_data,
                                                                std::string mime_type, std::string filename) {
  auto decoded = decode_base64(base64_data);
  if (!decoded.ok()) return Status::Error("base64 decode error: " + decoded.status().message());
  DragFile file{std::make_shared<const crypto::SecretBytes>(crypto::ByteView(*decoded)), std::move(mime_type),
                std::move(filename), 0};
  crypto::wipe(*decoded);
  const std::uint16_t port = store.port.load();
  if (port == 0) return Status::Error("drag server not started");
  std::string token = os::random_hex(16);
  os::FairMutex::Guard held = os::FairMutex::acquire(store.mu);
  // The first entry of the map's own order goes, whatever its age.
  if (store.files.size() >= kDragStoreLimit) store.files.erase(store.files.begin());
  file.created_nanos = os::clock().mono_nanos();
  store.files.insert_or_assign(token, std::move(file));
  return std::make_pair(port, std::move(token));
}

struct DragHttpServer::Impl {
  Impl(std::shared_ptr<DragFileStore> s, DragServerOptions o) : store(std::move(s)), options(o) {}
  std::shared_ptr<DragFileStore> store;
  DragServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  std::thread thread;

  void accept();
};

namespace {

// One connection: one read, one answer, closed.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<DragFileStore> store, DragServerOptions options)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), store_(std::move(store)), options_(options) {}
  ~Connection() { crypto::wipe(buffer_.data(), buffer_.size()); }

  void start() {
    auto self = shared_from_this();
    timer_.expires_after(options_.read_deadline);
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec && !self->read_done_) self->close();
    });
    socket_.async_read_some(asio::buffer(buffer_), [self](const asio::error_code& ec, std::size_t n) {
      self->read_done_ = true;  // a deadline that fires now must not cut the answer off
      self->timer_.cancel();
      if (ec || n == 0) return self->close();
      self->answer(route_request(std::string_view(self->buffer_.data(), n)));
    });
  }

 private:
  void answer(Route route) {
    if (!route.refusal.empty()) return write_fixed(route.refusal);
    auto self = shared_from_this();
    // Two short holds of the store lock: the purge, then the lookup and the copy. The
    // network write comes after both, back on the server's thread.
    os::FairMutex::acquire_async(store_->mu, [self, token = std::move(route.token)](os::FairMutex::Guard held) mutable {
      purge_expired(*self->store_, os::clock().mono_nanos());
      held = os::FairMutex::Guard();
      os::FairMutex::acquire_async(self->store_->mu, [self, token = std::move(token)](os::FairMutex::Guard) {
        const bool found = self->copy_entry(token);
        asio::post(self->socket_.get_executor(), [self, found] {
          if (!found) return self->write_fixed(kNotFound);
          self->write_found();
        });
      });
    });
  }

  // Under the store lock.
  bool copy_entry(const std::string& token) {
    auto it = store_->files.find(token);
    if (it == store_->files.end()) return false;
    const DragFile& f = it->second;
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: " + drag_content_type(f.mime_type) +
            "\r\nContent-Length: " + std::to_string(f.bytes->size()) +
            "\r\nContent-Disposition: " + content_disposition_value(f.filename) + "\r\nCache-Control: no-store\r\n\r\n";
    body_ = f.bytes;
    return true;
  }

  void write_fixed(std::string_view bytes) {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [self](const asio::error_code&, std::size_t) { self->close(); });
  }

  // The head and the body go out piece by piece, as the peer takes them; a peer that takes
  // nothing for the write deadline is dropped, and with it its hold on the entry's bytes.
  void write_found() { send_from(0); }

  void send_from(std::size_t sent) {
    const asio::const_buffer head = asio::buffer(head_);
    const asio::const_buffer body = body_ ? asio::buffer(body_->data(), body_->size()) : asio::const_buffer();
    if (sent >= head.size() + body.size()) {
      body_.reset();
      return close();
    }
    auto self = shared_from_this();
    const std::uint64_t step = ++write_steps_;
    timer_.expires_after(options_.write_deadline);
    timer_.async_wait([self, step](const asio::error_code& ec) {
      if (!ec && self->write_steps_ == step) self->drop();
    });
    const std::array<asio::const_buffer, 2> rest{head + std::min(sent, head.size()),
                                                 body + (sent > head.size() ? sent - head.size() : 0)};
    socket_.async_write_some(rest, [self, sent](const asio::error_code& ec, std::size_t n) {
      ++self->write_steps_;  // a deadline already due for this step no longer counts
      self->timer_.cancel();
      if (ec) return self->drop();
      self->send_from(sent + n);
    });
  }

  void drop() {
    body_.reset();
    close();
  }

  void close() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<DragFileStore> store_;
  DragServerOptions options_;
  std::array<char, kReadBuffer> buffer_{};
  bool read_done_ = false;  // both handlers run on the server's one thread
  std::string head_;
  std::shared_ptr<const crypto::SecretBytes> body_;  // the entry's own bytes, shared
  std::uint64_t write_steps_ = 0;                    // on the server's one thread
};

}  // namespace

void DragHttpServer::Impl::accept() {
  acceptor.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec && !os::fault_point("drag_server.accept").ok()) ec = asio::error::connection_aborted;
    if (ec) {
      pause.expires_after(options.accept_pause);
      pause.async_wait([this](const asio::error_code& wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    std::make_shared<Connection>(std::move(socket), store, options)->start();
    accept();
  });
}

DragHttpServer::DragHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<DragHttpServer> DragHttpServer::start(std::shared_ptr<DragFileStore> store, DragServerOptions options) {
  if (!os::fault_point("drag_server.bind").ok()) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(store), options);
  asio::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  impl->store->port.store(ec ? 0 : bound.port());
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // Handlers do not throw; a stray exception must not end the process from this thread.
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
      }
    }
  });
  return std::make_shared<DragHttpServer>(std::move(impl));
}

DragHttpServer::~DragHttpServer() {
  if (!impl_) return;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // A connection may still sit in the store lock's queue, about to post to this server;
  // taking the lock twice lets both of its steps run while the I/O context still exists.
  for (int step = 0; step < 2; ++step) os::FairMutex::Guard drained = os::FairMutex::acquire(impl_->store->mu);
}

void register_drag_commands(shell::CommandTable& table) {
  table.add_async("prepare_drag_http", [](shell::Invocation& inv) -> shell::Reply {
    QM_ARG(std::string, data, inv, "base64Data");
    QM_ARG(std::string, mime_type, inv, "mimeType");
    QM_ARG(std::string, filename, inv, "filename");
    auto prepared =
        prepare_drag_file(*inv.state<DragFileStoreHandle>().store, data, std::move(mime_type), std::move(filename));
    if (!prepared.ok()) return prepared.take_status();
    return json::dump(Json::array({prepared->first, prepared->second}));
  });
}

void spawn_drag_http_server(DragFileStoreHandle& handle) {
  if (handle.server) return;
  handle.server = DragHttpServer::start(handle.store);
}

}  // namespace quillmar::resources
