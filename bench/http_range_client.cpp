// The client of the vault range benchmark (bench/vault_range_bench.mjs): one kept-alive
// connection to 127.0.0.1:<port>, driven by lines on standard input, each
//   <target> <first start> <requests> <step> <expected length>
// which sends that many GETs in turn, each with "Range: bytes=<start>-" and the start moved
// on by <step>, and reads every answer whole: its head into one buffer, its body counted
// as the kernel drops it. It answers each line
// with "ok <microseconds>" or "error <what>". A client in JavaScript spends longer on a
// 4 MiB answer than the host does, and would measure itself.
// Built by the benchmark script with the system compiler; it uses nothing but POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBuffer = 64u << 10;  // a head, and what of the body came with it

struct Answer {
  int status = 0;
  std::size_t length = 0;
};

class Connection {
 public:
  explicit Connection(int port) : buffer_(kBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(fd_); }

  // One request and its whole answer; false when the connection failed or the answer is
  // not HTTP with a length.
  bool get(const std::string& target, std::uint64_t start, Answer& out) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(start) + "-\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    // The head: read until its blank line, keeping what follows it.
    std::size_t have = 0, head_end = 0;
    for (;;) {
      const ssize_t n = recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
      const std::string_view seen(buffer_.data(), have);
      if (const auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        head_end = end + 4;
        break;
      }
      if (have == buffer_.size()) return false;
    }
    const std::string head(buffer_.data(), head_end);
    if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
    out.status = std::atoi(head.c_str() + 9);
    std::size_t at = 0;
    bool found = false;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0) {
        out.length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        found = true;
        break;
      }
    }
    if (!found) return false;
    // The body: counted and dropped by the kernel (MSG_TRUNC on a TCP socket), so that the
    // client copies none of its bytes and takes far more than any host here can send.
    std::size_t got = have - head_end;
    while (got < out.length) {
      const ssize_t n = recv(fd_, nullptr, out.length - got, MSG_TRUNC);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return got == out.length;
  }

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_range_client <port>\n");
    return 2;
  }
  Connection conn(std::atoi(argv[1]));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string target;
    std::uint64_t start = 0, requests = 0, step = 0, expected = 0;
    if (!(words >> target >> start >> requests >> step >> expected)) {
      std::cout << "error bad line" << std::endl;
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    for (std::uint64_t i = 0; i < requests && error.empty(); ++i) {
      Answer a;
      if (!conn.get(target, start + i * step, a)) {
        error = "connection";
      } else if (a.status != 206 || a.length != expected) {
        error = "answer " + std::to_string(a.status) + " of " + std::to_string(a.length) + " bytes at " +
                std::to_string(start + i * step);
      }
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    if (!error.empty()) {
      std::cout << "error " << error << std::endl;
      return 1;
    }
    std::cout << "ok " << us.count() << std::endl;
  }
  return 0;
}
