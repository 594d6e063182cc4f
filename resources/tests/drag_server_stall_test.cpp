// The drag-out server under clients that ask for a large entry and never read it: every
// connection serves the entry's one copy of the bytes, and a client that takes nothing for
// the (short, chosen) write deadline is dropped, letting go of its hold on them. A client
// that reads still gets every byte.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "quillmar/records/base64.h"
#include "quillmar/resources/drag_server.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::resources {
namespace {

using asio::ip::tcp;

// How many hold the entry's bytes now: the store itself and each connection serving them.
long holders_of(DragFileStore& store, const std::string& token) {
  os::FairMutex::Guard held = os::FairMutex::acquire(store.mu);
  return store.files.at(token).bytes.use_count();
}

// Waits (a bounded while) for the count of holders to become `want`.
bool wait_for_holders(DragFileStore& store, const std::string& token, long want) {
  return quillmar::testing::wait_until([&] { return holders_of(store, token) == want; });
}

TEST(DragServerStall, ClientsThatNeverReadShareOneCopyAndAreDropped) {
  auto store = std::make_shared<DragFileStore>();
  DragServerOptions options;
  options.write_deadline = std::chrono::milliseconds(200);
  auto server = DragHttpServer::start(store, options);
  ASSERT_NE(server, nullptr);
  const std::uint16_t port = store->port.load();
  const std::string body(std::size_t{32} << 20, 'q');
  auto prepared = prepare_drag_file(*store, encode_base64(body), "application/octet-stream", "big.bin");
  ASSERT_TRUE(prepared.ok()) << prepared.status().message();
  const std::string token = prepared->second;
  const std::string request = "GET /drag/" + token + " HTTP/1.1\r\n\r\n";

  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 4; ++i) {
    tcp::socket& s = silent.emplace_back(io);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));  // full after a few pages
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
  }
  // Each silent client's connection holds the stored copy itself, none a copy of its own...
  EXPECT_TRUE(wait_for_holders(*store, token, 1 + 4)) << holders_of(*store, token);
  // ...until the deadline drops it.
  EXPECT_TRUE(wait_for_holders(*store, token, 1)) << holders_of(*store, token);
  for (tcp::socket& s : silent) {
    std::string got;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(ec) << "the connection ends";
    EXPECT_LT(got.size(), body.size()) << "a dropped client has not had the whole entry";
  }

  // A client that reads gets the whole entry from the same bytes.
  tcp::socket reader(io);
  reader.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(reader, asio::buffer(request));
  std::string answer;
  asio::error_code ec;
  asio::read(reader, asio::dynamic_buffer(answer), ec);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.compare(head_end + 4, std::string::npos, body) == 0) << answer.size();
}

}  // namespace
}  // namespace quillmar::resources
