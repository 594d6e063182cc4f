#pragma once
// The loopback host of `quillmar --serve`: the back end for a browser instead of a desktop
// window, so that the interface can be tested against the real command table.
//
// Two listeners on 127.0.0.1, both behind a random per-run token (403 without it):
//   HTTP (the printed address): the built interface's pages; "/__serve/ws" tells the page
//     where the WebSocket listens; "/vault/resource?<query>" is the `vault` content scheme
//     (the on_vault callback, answered when it responds), other paths below "/vault" are
//     reserved (404); "/asset/<percent-encoded absolute path>" (GET only) is the local-file
//     address, answered for the files `local_file_allowed` admits, other paths below
//     "/asset" reserved. The first
//     request that carries ?token= gets a strict same-site HttpOnly cookie with it, which
//     later requests of the page (and the WebSocket handshake) carry instead.
//   WebSocket: one connection per page. Its label comes from the path it was opened with
//     (the page's own path and query, see window_label_for_page), never from a message.
//     Client -> host: {"id": <number|string>, "cmd": "<name>", "args": {...}} (or "bytes"),
//       read and refused as on every host (shell/call_message.h)
//     Client -> host: {"emit": "<event>", "target": "<label>|*", "payload": <value>}, a window
//       event from the page (windows coordinate through these)
//     Host -> client: {"id": ..., "ok": <value>} | {"id": ..., "err": "<text>"}, and
//     events {"event": "<name>", "payload": <value>} for that window or for all.
// With QUILLMAR_SERVE_TEST_HOOKS=1 in the environment, POST "/__test/emit" with
// {"event", "label", "payload"} makes the host emit an event, so that tests can watch
// delivery without a product command for it.
//
// Load: both listeners run on a small fixed set of I/O threads (kIoThreads), never a
// thread per connection. A socket's whole messages are read (parsed, refused or started)
// on a second small set (kIntakeThreads), each socket's in order on a strand of its own, and
// its file-service calls ("plugin:fs|...") run there too once its page load has run, so
// that one window's large call holds up neither the frames of the others nor the loop. A WebSocket handshake must
// arrive whole within the handshake deadline and every HTTP request head within the header deadline (counted from the
// first byte awaited, so a client that trickles bytes gains nothing); late ones are closed. Pages come from the
// interface folder when one is given (read from disk as they are), else from `pages`, the program's own table
// compressed at build time, sent as stored to a client that accepts brotli. Nothing is compressed per request.
//
// Page services: "plugin:<service>|<op>" calls run shell::PageServices under the socket's
// label. A page may open a window only with the label its address stands for; the host
// prints {"window": label, "url": address} for it. "process|exit" ends run() with the
// page's code (exit_code); "process|restart" asks page_services.restart first. Closing or destroying a window closes
// its sockets and prints {"closed": label}. Dialogs print {"dialog": n, "kind", ...} and wait for the input line
// {"dialog": n, "answer": ...}; once input ends they are cancelled. Input {"close": label} is the user's close button
// (a page listening for "window:close-requested" decides; otherwise the window goes), {"focus": label} focuses it,
// {"destroy": label} destroys it.
//
// Hooks: when a page's socket opens, on_page_load(label) runs on the event loop before any
// of its calls; when a window is destroyed (by a page, the back end or the input),
// on_window_destroyed(label). A socket that merely goes away destroys nothing.
// Thread safety: Host methods from any thread; run() on the thread that becomes the
// event-loop thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/local_file.h"
#include "quillmar/shell/main_loop.h"
#include "quillmar/shell/page_services.h"
#include "quillmar/shell/scheme.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::serve {

struct RequestHead;

inline constexpr std::chrono::milliseconds kHandshakeDeadline{5000};
inline constexpr std::chrono::milliseconds kHeaderDeadline{5000};
inline constexpr unsigned kIoThreads = 2;
inline constexpr unsigned kIntakeThreads = 4;

// One built interface file as the page table holds it.
struct PageFile {
  std::string key;  // its path below the interface folder, "/index.html"
  std::string mime;
  std::string body;
  bool brotli = false;  // `body` is the stored brotli stream
};
// Answers a request path (still percent-encoded, no query); `brotli_ok` when the client
// accepts the stored stream as it is.
using PageSource = std::function<std::optional<PageFile>(std::string_view path, bool brotli_ok)>;

struct ServeOptions {
  std::string data_dir;
  int port = 0;        // 0: the system chooses
  std::string ui_dir;  // empty: $QUILLMAR_UI_DIR, else `pages`
  PageSource pages;    // none and no folder: pages answer 404
  bool test_hooks = false;
  std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
  // Which files the local-file route may answer (the desktop's check); none: 404.
  shell::LocalFileCheck local_file_allowed;
  // The page services ("plugin:" names), as the desktop has them.
  shell::PageServiceOptions page_services;
  // The Content-Security-Policy of a page ("/index.html") once the socket's port is known;
  // none: pages carry no policy.
  std::function<std::string(std::string_view page_key, int ws_port)> page_policy;
  // Where the user's side is read from, one JSON object a line: dialog answers and the
  // window's close button and focus. -1: no input (dialogs are cancelled at once).
  int input_fd = -1;
  // Writes one line of the host's own output (windows, closes, dialogs); none: stdout.
  std::function<void(const std::string&)> print_line;
  // A file of a drop line, before the page hears of it: as on the desktop, the page may read
  // it (and only read it) from then on.
  std::function<void(const std::string&)> file_dropped;
};

struct ServeCallbacks {
  std::function<void(shell::CommandMessage)> on_command;
  // Optional, from an I/O thread: starts an asynchronous command without the hop through
  // the event loop, or returns false (the message untouched) for on_command to take it.
  std::function<bool(shell::CommandMessage&)> start_async;
  // Runs on an I/O thread; the responder may be called from any thread.
  shell::AsyncSchemeHandler on_vault;
  std::function<void(const std::string& label)> on_page_load;
  std::function<void(const std::string& label)> on_window_destroyed;
};

class ServeHost final : public shell::Host, private shell::PageWindows {
 public:
  explicit ServeHost(ServeOptions options);
  ~ServeHost() override;
  ServeHost(const ServeHost&) = delete;
  ServeHost& operator=(const ServeHost&) = delete;

  // Binds both listeners and starts the I/O threads; the HTTP port is then known. The
  // callbacks run on the event loop; empty ones are skipped.
  Status start(ServeCallbacks callbacks);
  // The one line printed when ready: {"serve": "http://127.0.0.1:<port>/?token=<token>"}.
  std::string ready_line() const;
  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }
  // Runs the event loop until stop() (or SIGINT/SIGTERM/SIGHUP through run_serve).
  void run();
  // Ends the event loop and the I/O threads' work; idempotent.
  void stop();
  // The code a page's "process|exit" asked for (0 when none did), once run() has returned.
  int exit_code() const { return exit_code_.load(); }
  // A termination signal's close of a window: as its close button's when a page of the
  // window is connected (a page that listens decides), else the window goes at once.
  // Event-loop thread.
  Status close_for_termination(const std::string& label);
  // Whether a page of the window is connected now. Any thread.
  bool has_page(const std::string& label) const;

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
  Status reveal(const std::string& path, shell::RevealMode mode) override;
  Result<std::vector<std::string>> pick_files(const shell::FileDialogOptions& options) override;
  Result<bool> message_dialog(const std::string& text, bool ask, shell::MessageKind kind) override;

 private:
  class PageSession;
  class SocketSession;
  struct Io;
  friend class PageSession;
  friend class SocketSession;

  bool token_ok(const std::string& query_token, const std::string& cookie_header) const;
  // The answer to one page request: status line, headers and body; none when the answer
  // comes later through `deliver` (head and body, from any thread).
  using Deliver = std::function<void(std::string head, std::vector<std::uint8_t> body)>;
  std::optional<std::string> answer_page_request(const RequestHead& head, const std::string& body, bool keep_alive,
                                                 Deliver deliver);
  void start_vault_request(const RequestHead& head, const std::string& page_headers, bool keep_alive, Deliver deliver);
  // A socket's label is known (before its 101 answer) / it has closed.
  void socket_opened(const std::shared_ptr<SocketSession>& s);
  void socket_closed(const SocketSession* s);
  void handle_message(const std::shared_ptr<SocketSession>& s, const std::string& text);

  // The page services' window side.
  Result<std::string> open_page_window(const shell::WindowOptions& options) override;
  Status window_action(const std::string& label, shell::WindowAction action) override;
  // The user's close button, or a page's close of a window.
  Status request_close(const std::string& label);
  Status set_decorations(const std::string& label, bool on) override;
  Status set_content_protected(const std::string& label, bool on) override;
  Result<shell::WindowFlags> window_flags(const std::string& label) override;
  void show_dialog(const std::string& label, const shell::DialogRequest& request, shell::DialogDone done) override;
  void end_app(int code) override;
  // A window goes: its sockets close, "closed" is printed, the hook runs, pages hear it.
  Status destroy_window(const std::string& label);
  void print(const Json& line);
  void read_input();
  void take_input(const std::string& line);
  void take_drop(const Json& drop);
  void input_closed();

  ServeOptions options_;
  std::string token_;
  std::string ui_root_;
  ServeCallbacks callbacks_;
  std::unique_ptr<Io> io_;
  std::vector<std::thread> io_threads_;
  int http_port_ = 0;
  int ws_port_ = 0;

  mutable Mutex mu_;
  shell::MainLoop loop_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> direct_sends_{0};  // answers being written off the event loop, by the threads that made them
  std::atomic<int> exit_code_{0};
  std::set<std::string> created_ GUARDED_BY(mu_);  // windows opened by the back end, no page yet
  struct OpenSocket {
    std::string label;
    std::weak_ptr<SocketSession> session;
  };
  std::map<const SocketSession*, OpenSocket> sockets_ GUARDED_BY(mu_);  // sockets past their handshake
  std::map<std::string, shell::WindowFlags> flags_;                     // per label, event-loop thread

  std::unique_ptr<shell::PageServices> services_;
  // Dialogs waiting for their answer line; event-loop thread.
  struct PendingDialog {
    std::string kind;
    shell::DialogDone done;
  };
  std::map<long, PendingDialog> dialogs_;
  long next_dialog_ = 1;
  bool input_open_ = false;
  std::string input_;
};

// What run_serve runs at start-up and around pages, as the desktop program does; empty
// ones are skipped. setup runs on the event loop before the ready line; its error ends
// the start-up.
struct ServeHooks {
  std::function<Status(shell::AppHandle&)> setup;
  std::function<void(shell::AppHandle&, const std::string& label)> page_load;
  std::function<void(shell::AppHandle&, const std::string& label)> window_destroyed;
  std::function<void(shell::AppHandle&, shell::SchemeRequest, shell::SchemeResponder)> vault;
  // After the last command, before the runtime stops.
  std::function<void(shell::AppHandle&)> exit;
};

// Builds the application around a ServeHost, prints the ready line and runs until a
// page's exit, or a SIGINT, SIGTERM or SIGHUP, which closes the main window as its close button
// does first (shell::end_on_termination); returns the exit code.
int run_serve(const ServeOptions& options, const std::function<void(shell::StateRegistry&)>& register_state,
              const std::function<void(shell::CommandTable&)>& register_commands, const ServeHooks& hooks = {});

}  // namespace quillmar::serve
