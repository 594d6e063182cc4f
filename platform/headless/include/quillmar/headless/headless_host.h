#pragma once
// The headless host: the back end without windows, driven by JSON lines.
//
// stdin, one JSON object per line:
//   {"id": <number|string>, "window": "<label>", "cmd": "<name>", "args": {...}}
//   {"id": ..., "window": ..., "cmd": ..., "bytes": "<base64>"}   (raw byte payload)
//   {"hook": "page_load"|"window_destroyed", "window": "<label>"}, {"hook": "second_instance"}
// "window" defaults to "main", "args" to {}.
// stdout, one compact JSON object per line:
//   {"id": ..., "ok": <value>} or {"id": ..., "err": "<text>"}, once per call, in
//   completion order; {"event": "<name>", "window": "<label or *>", "payload": <value>}.
// A line that is not a JSON object gets {"id":null,"err":"headless: <reason>"}. At end of
// input the host waits for every call in flight, then returns. Diagnostics go to stderr.
// Thread safety: Host methods from any thread; run() on the thread that becomes the
// event-loop thread.

#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/main_loop.h"

namespace quillmar::headless {

struct Callbacks {
  std::function<void(shell::CommandMessage)> on_command;
  std::function<void(const std::string& label)> on_page_load;
  std::function<void(const std::string& label)> on_window_destroyed;
  std::function<void()> on_second_instance;
  std::function<void()> wait_idle;  // blocks until no call is in flight
};

class HeadlessHost final : public shell::Host {
 public:
  HeadlessHost(std::istream& in, std::ostream& out);
  ~HeadlessHost() override;

  // Runs the event loop until end of input and every call has answered.
  void run(const Callbacks& callbacks);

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

  // Handles one input line (exposed for the reader and for tests).
  void handle_line(const std::string& line, const Callbacks& callbacks);

 private:
  void write_line(const std::string& line);
  Status require_window(const std::string& label) const;

  std::istream& in_;
  std::ostream& out_;
  std::mutex out_mu_;
  mutable std::mutex mu_;
  shell::MainLoop loop_;
  std::set<std::string> windows_;
};

}  // namespace quillmar::headless
