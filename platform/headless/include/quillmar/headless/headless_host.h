#pragma once
// The headless host: the back end without windows, driven by JSON lines.
//
// stdin, one JSON object per line:
//   {"id": <number|string>, "window": "<label>", "cmd": "<name>", "args": {...}}
//   {"id": ..., "window": ..., "cmd": ..., "bytes": "<base64>"}   (raw byte payload)
//   {"hook": "page_load"|"window_destroyed", "window": "<label>"}, {"hook": "second_instance"}
//   {"hook": "clock", "advance_ms": N}      moves both readings of the manual clock by N ms
//   {"hook": "clock", "set_wall_ms": N}     sets its wall reading alone (Unix ms)
//   {"hook": "fault", "set": "<item>"}      arms a fault point (the QUILLMAR_FAULTS item form)
//   {"hook": "fault", "release": "<point>"} lets the passages held at the point go on
// "window" defaults to "main", "args" to {}.
// Open windows (window_labels, has_window): "main" from the start (unless main_window is
// false), any other label from its first line (a call or "page_load") until its
// "window_destroyed" hook; a later line opens it again, as a new window of that label.
// The program's window_destroyed handler closes every other window when "main" goes, so a
// "window_destroyed" of "main" leaves no window open. The clock hooks need the program started with
// QUILLMAR_MANUAL_CLOCK=<Unix ms> (the process clock is then a manual clock that starts at
// that wall time and moves only through these hooks); without it they are refused with
// "headless: no manual clock". Clock and fault hooks act as soon as their line is read, so a
// release reaches a call that is held. They answer nothing unless refused.
// stdout, one compact JSON object per line:
//   {"id": ..., "ok": <value>} or {"id": ..., "err": "<text>"}, once per call, in
//   completion order; {"event": "<name>", "window": "<label or *>", "payload": <value>}.
// Calls are read and refused as on every host (shell/call_message.h): a line that is not a
// JSON object gets {"id":null,"err":"ipc: a message must be an object"}, a call without its
// "cmd" {"id": <its id>, "err": "ipc: ..."}. The line's "window" is the call's channel: the
// calling window's label, never taken from the arguments. The host's own refusals (a bad
// "window" or hook, a refused test hook) read {"id":null,"err":"headless: <reason>"}; so does
// a line longer than the message limit (its bytes are dropped as they arrive, and the lines
// after it are read as usual). At end of input the host waits for every call in flight,
// then returns. Diagnostics go to stderr.
// Input is read in large blocks on a reader thread, which splits and parses the lines; the
// event-loop thread only dispatches them, in input order, so a huge line never holds up the
// calls of other windows that are already under way. A call that is the last line read so
// far, with nothing waiting on the loop, may run on the reader thread itself (start_here),
// as a client that waits for each answer before it sends the next call would have it; the
// reading then waits for that call, and a standby thread takes the reading over once such
// a call has held it for a few milliseconds, so a held or slow call never stops the input.
// Thread safety: Host methods from any thread; run() on the thread that becomes the
// event-loop thread.

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "quillmar/platform/clock.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/main_loop.h"
#include "quillmar/shell/message_limits.h"

namespace quillmar::headless {

struct Callbacks {
  std::function<Status()> setup;  // once on the event-loop thread before any line; an error ends run()
  std::function<void(shell::CommandMessage)> on_command;
  // Optional, from the input thread: starts an asynchronous command without the hop through
  // the event loop, or returns false (the message untouched) for on_command to take it.
  std::function<bool(shell::CommandMessage&)> start_async;
  // Optional, the same on the input thread itself: runs the command's task there until it
  // ends or first steps aside, or returns false as start_async does.
  std::function<bool(shell::CommandMessage&)> start_here;
  std::function<void(const std::string& label)> on_page_load;
  std::function<void(const std::string& label)> on_window_destroyed;
  std::function<void()> on_second_instance;
  std::function<void()> wait_idle;  // blocks until no call is in flight
};

// Fills `buf` with up to `cap` bytes of input, waiting until at least one is there; 0 at
// the end of input.
using InputReader = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

// Reads an open descriptor (standard input: 0).
InputReader descriptor_input(int fd);

struct HeadlessOptions {
  std::size_t max_line = shell::kMaxMessageBytes;  // longer lines are refused
  bool main_window = true;                         // "main" exists from the start; false when the setup hook opens it
  os::ManualClock* manual_clock = nullptr;         // the process clock when tests drive it, for the clock hooks
};

class HeadlessHost final : public shell::Host {
 public:
  // `in` is read in blocks until it ends: a stream that never waits for more (a string or
  // a file), for hosts run in process.
  HeadlessHost(std::istream& in, std::ostream& out, HeadlessOptions options = {});
  HeadlessHost(InputReader in, std::ostream& out, HeadlessOptions options = {});
  ~HeadlessHost() override;

  // Runs the setup hook, then the event loop until end of input and every call has
  // answered. 0, or 1 when the setup hook failed (no line is read then).
  int run(const Callbacks& callbacks);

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
  struct Input;
  // Input thread `me` (0 or 1): reads while it holds the reading, else stands by to take it
  // over from a call run on the reader's thread; returns at the end of input.
  void input_thread(int me, const Callbacks& callbacks);
  // Reads and takes lines until the end of input (true) or until the reading has gone to
  // the other thread while a call ran here (false).
  bool read_lines(int me, const Callbacks& callbacks);
  // Parses one line on the reader thread and hands what it asks for to the event loop, or
  // returns the call for the reader to run itself (`may_run_here`: no further line is read yet).
  std::shared_ptr<shell::CommandMessage> take_line(std::string_view line, const Callbacks& callbacks,
                                                   bool may_run_here);
  // Runs `msg` on this input thread; false when the reading went to the other thread meanwhile.
  bool run_here(int me, const std::shared_ptr<shell::CommandMessage>& msg, const Callbacks& callbacks);
  // Hands `msg` to the event loop, which opens its window and dispatches it.
  void send_to_loop(const std::shared_ptr<shell::CommandMessage>& msg, const Callbacks& callbacks);
  void note_window(const std::string& label);
  void refuse_long_line();
  // The clock and fault hooks, on the reader thread; the refusal text, or empty.
  std::string test_hook(const std::string& hook, const Json& line);
  void reject(const std::string& reason);
  // Writes `head`, `body` and `tail` as one line; a large reply goes to the stream as it
  // is, never joined into a copy first.
  void write_line(std::string_view head, std::string_view body = {}, std::string_view tail = {});
  Status require_window(const std::string& label) const;

  InputReader in_;
  HeadlessOptions options_;
  std::ostream& out_ GUARDED_BY(out_mu_);
  Mutex out_mu_;
  mutable Mutex mu_;
  shell::MainLoop loop_;
  std::set<std::string> windows_ GUARDED_BY(mu_);
  std::unique_ptr<Input> input_;
  // Started on the loop once the input has ended: waits for the last answers, then stops
  // the loop. Joined before run() returns, so nothing of the host is in use after it.
  std::thread closer_;
};

}  // namespace quillmar::headless
