// Synchronous commands run off the loop, through the real dispatcher, runtime and headless
// host: a window's long call keeps only that window's next calls waiting, in their order;
// another window's calls are answered meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include "quillmar/headless/headless_host.h"
#include "quillmar/shell/command.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::shell {
namespace {

// The host's output, readable while the host writes it.
class Output final : public std::streambuf {
 public:
  // Waits (a bounded while) until the output holds `text`.
  bool wait_for(const std::string& text) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, quillmar::testing::scaled(std::chrono::seconds(20)),
                             [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard l(mu_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// Hands over `script`, then waits for the end to be called before ending the input.
class Input final {
 public:
  explicit Input(std::string script) : script_(std::move(script)) {}
  headless::InputReader reader() {
    return [this](char* buf, std::size_t cap) -> Result<std::size_t> {
      std::unique_lock l(mu_);
      if (!script_.empty()) {
        const std::size_t n = std::min(cap, script_.size());
        script_.copy(buf, n);
        script_.erase(0, n);
        return n;
      }
      changed_.wait(l, [this] { return ended_; });
      return std::size_t{0};
    };
  }
  void end() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string script_;
  bool ended_ = false;
};

std::string call(int id, const std::string& window, const std::string& cmd) {
  return "{\"id\":" + std::to_string(id) + ",\"window\":\"" + window + "\",\"cmd\":\"" + cmd + "\"}\n";
}

TEST(OffLoop, ALongCallKeepsOnlyItsOwnWindowWaitingInOrder) {
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  Input input(call(1, "main", "long") + call(2, "other", "short") + call(3, "main", "short") + call(4, "main", "long") +
              call(5, "main", "short"));
  Output output;
  std::ostream out(&output);
  headless::HeadlessHost host(input.reader(), out);
  Runtime runtime{2, 2};
  StateRegistry states;
  AppHandle app{host, runtime, states, "/tmp"};
  CommandTable table;
  table.add_sync_off_loop("long", [going](Invocation&) -> Reply {
    going.wait();
    return std::string("\"long\"");
  });
  table.add_sync("short", [](Invocation&) -> Reply { return std::string("\"short\""); });
  Dispatcher dispatcher{app, table};
  headless::Callbacks cb;
  cb.on_command = [&](CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  cb.start_async = [&](CommandMessage& m) { return dispatcher.start_async(m); };
  cb.start_here = [&](CommandMessage& m) { return dispatcher.start_here(m); };
  cb.wait_idle = [&] { dispatcher.wait_idle(); };
  std::thread loop([&] { host.run(cb); });

  // The other window's call is answered while the long one runs...
  EXPECT_TRUE(output.wait_for("{\"id\":2,\"ok\":\"short\"}\n"));
  // ...and none of main's, whose calls wait behind its long one.
  EXPECT_EQ(output.text(), "{\"id\":2,\"ok\":\"short\"}\n");
  go.set_value();
  input.end();
  loop.join();
  EXPECT_EQ(output.text(),
            "{\"id\":2,\"ok\":\"short\"}\n{\"id\":1,\"ok\":\"long\"}\n{\"id\":3,\"ok\":\"short\"}\n"
            "{\"id\":4,\"ok\":\"long\"}\n{\"id\":5,\"ok\":\"short\"}\n");
  dispatcher.wait_idle();
  runtime.shutdown();
}

}  // namespace
}  // namespace quillmar::shell
