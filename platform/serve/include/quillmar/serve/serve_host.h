#pragma once
// The loopback host of `quillmar --serve`: the back end for a browser instead of a desktop
// window, so that the interface can be tested against the real command table.
//
// Two listeners on 127.0.0.1, both behind a random per-run token (403 without it):
//   HTTP (the printed address): the built interface's pages; "/__serve/ws" tells the page
//     where the WebSocket listens; paths below "/vault" are reserved (404). The first
//     request that carries ?token= gets a strict same-site HttpOnly cookie with it, which
//     later requests of the page (and the WebSocket handshake) carry instead.
//   WebSocket: one connection per page. Its label comes from the path it was opened with
//     (the page's own path and query, see window_label_for_page), never from a message.
//     Client -> host: {"id": <number|string>, "cmd": "<name>", "args": {...}}
//     Client -> host: {"emit": "<event>", "target": "<label>|*", "payload": <value>}, a window
//       event from the page (windows coordinate through these)
//     Host -> client: {"id": ..., "ok": <value>} | {"id": ..., "err": "<text>"}, and
//     events {"event": "<name>", "payload": <value>} for that window or for all.
// With QUILLMAR_SERVE_TEST_HOOKS=1 in the environment, POST "/__test/emit" with
// {"event", "label", "payload"} makes the host emit an event, so that tests can watch
// delivery without a product command for it.
// Thread safety: Host methods from any thread; run() on the thread that becomes the
// event-loop thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/main_loop.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::serve {

struct ServeOptions {
  std::string data_dir;
  int port = 0;          // 0: the system chooses
  std::string ui_dir;    // empty: $QUILLMAR_UI_DIR, else the build tree's ui/dist
  bool test_hooks = false;
};

class ServeHost final : public shell::Host {
 public:
  explicit ServeHost(ServeOptions options);
  ~ServeHost() override;

  // Binds both listeners; the HTTP port is then known.
  Status start(std::function<void(shell::CommandMessage)> on_command);
  // The one line printed when ready: {"serve": "http://127.0.0.1:<port>/?token=<token>"}.
  std::string ready_line() const;
  // Runs the event loop until stop() (or SIGINT/SIGTERM through run_serve).
  void run();
  void stop();

  std::vector<std::string> window_labels() const override;
  bool has_window(const std::string& label) const override;
  Status create_window(const shell::WindowOptions& options) override;
  Status close_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_theme(const std::string& label, const std::string& theme) override;
  void emit(const std::string& event, const std::string& label, const std::string& payload_json) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  Status open_external(const std::string& target) override;
  Result<std::vector<std::string>> pick_files(const shell::FileDialogOptions& options) override;
  Result<bool> message_dialog(const std::string& text, bool ask) override;

 private:
  struct Connection;
  struct Http;
  void accept_loop();
  void serve_connection(std::shared_ptr<Connection> conn);
  // Checks the upgrade request; on success fills the 101 answer to send.
  bool handshake(Connection& conn, std::string& accept_response);
  void handle_message(const std::shared_ptr<Connection>& conn, const std::string& text);
  bool token_ok(const std::string& query_token, const std::string& cookie_header) const;

  ServeOptions options_;
  std::string token_;
  std::string ui_root_;
  std::unique_ptr<Http> http_;
  std::thread http_thread_;
  int http_port_ = 0;
  int ws_fd_ = -1;
  int ws_port_ = 0;
  std::thread ws_thread_;
  std::function<void(shell::CommandMessage)> on_command_;

  mutable std::mutex mu_;
  shell::MainLoop loop_;
  std::atomic<bool> stopping_{false};
  std::set<std::string> created_;  // windows opened by the back end, no page yet
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> conn_threads_;
  std::uint64_t next_conn_ = 1;
};

// Builds the application around a ServeHost, prints the ready line and runs until a
// SIGINT or SIGTERM; returns the exit code.
int run_serve(const ServeOptions& options, const std::function<void(shell::StateRegistry&)>& register_state,
              const std::function<void(shell::CommandTable&)>& register_commands);

}  // namespace quillmar::serve
