#include "quillmar/headless/headless_host.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/opener.h"
#include "quillmar/platform/page_buffer.h"
#include "quillmar/platform/wipe.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/call_message.h"

namespace quillmar::headless {

namespace {

// A growable byte buffer that is not cleared before a read fills it. Lines may carry
// passwords, so every byte it gives up (dropped or released) is zeroed. Its pages grow and
// shrink in place or are moved by the kernel: a line of many megabytes read in blocks is
// never copied from a smaller buffer into a larger one, nor leaves such copies to wipe.
class ByteBuffer final {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  // The bytes past size() were never filled, or were zeroed when dropped.
  ~ByteBuffer() { os::wipe_memory(pages_.data(), size_); }
  char* data() { return pages_.data(); }
  std::size_t size() const { return size_; }
  std::string_view view(std::size_t from, std::size_t to) const { return {pages_.data() + from, to - from}; }
  // Room for `n` more bytes after size().
  char* reserve_tail(std::size_t n) {
    if (pages_.capacity() - size_ < n) pages_.resize(std::max(pages_.capacity() * 2, size_ + n));
    return pages_.data() + size_;
  }
  void grow(std::size_t n) { size_ += n; }
  // Keeps [from, size()) at the front; a buffer grown for one huge line is given back.
  void drop_front(std::size_t from) {
    if (from == 0) return;
    const std::size_t old_size = size_;
    size_ -= from;
    if (size_ > 0) std::memmove(pages_.data(), pages_.data() + from, size_);
    os::wipe_memory(pages_.data() + size_, old_size - size_);
    if (pages_.capacity() > kKeep && size_ <= kKeep / 2) pages_.resize(kKeep);
  }
  void clear() { drop_front(size_); }

 private:
  static constexpr std::size_t kKeep = std::size_t{4} << 20;
  os::PageBuffer pages_;
  std::size_t size_ = 0;
};

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// A call run on the reader's thread that has held the reading for a whole tick of the
// standby loses the reading to the standby.
constexpr std::chrono::milliseconds kStandbyTick{5};
// The standby stops ticking after this many ticks without a call run on the reader's thread.
constexpr int kQuietTicks = 200;

}  // namespace

// The reading and its hand-over. The buffer and its scan state belong to the thread that
// holds the reading (`reader`); it changes hands only while the holder runs a call, which
// touches none of them, and only under `mu`.
struct HeadlessHost::Input {
  ByteBuffer buf;
  std::size_t scanned = 0;  // bytes of buf already searched for a newline
  bool dropping = false;    // inside a line over the limit: its bytes are not kept
  Mutex mu;
  std::condition_variable cv;
  int reader GUARDED_BY(mu) = 0;                // the input thread that reads
  bool running_here GUARDED_BY(mu) = false;     // a call runs on an input thread (never two at once)
  std::uint64_t here_calls GUARDED_BY(mu) = 0;  // calls run on an input thread so far
  bool watching GUARDED_BY(mu) = false;         // the standby ticks
  bool ended GUARDED_BY(mu) = false;            // the input has ended
  std::thread standby GUARDED_BY(mu);           // input thread 1, started with the first call run here
};

InputReader descriptor_input(int fd) {
  return [fd](char* buf, std::size_t cap) { return os::read_some(fd, buf, cap); };
}

HeadlessHost::HeadlessHost(std::istream& in, std::ostream& out, HeadlessOptions options)
    : HeadlessHost(
          [&in](char* buf, std::size_t cap) -> Result<std::size_t> {
            in.read(buf, static_cast<std::streamsize>(cap));
            if (in.bad()) return Status::Error("input stream failed");
            return static_cast<std::size_t>(in.gcount());
          },
          out, options) {}

HeadlessHost::HeadlessHost(InputReader in, std::ostream& out, HeadlessOptions options)
    : in_(std::move(in)), options_(options), out_(out), input_(std::make_unique<Input>()) {
  if (options_.main_window) windows_.insert("main");
}

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::write_line(std::string_view head, std::string_view body, std::string_view tail) {
  MutexLock l(out_mu_);
  out_ << head << body << tail << '\n';
  out_.flush();
}

int HeadlessHost::run(const Callbacks& cb) {
  int rc = 0;
  std::thread reader;
  os::set_fault_hold_listener([this](const std::string& point) { emit("fault-held", "*", json::dump(point)); });
  loop_.post([&] {
    if (cb.setup) {
      if (Status s = cb.setup(); !s.ok()) {
        fmt::print(stderr, "[headless] setup failed: {}\n", s.message());
        rc = 1;
        loop_.quit();
        return;
      }
    }
    // The reader starts once this set-up has finished, so that its first line finds the
    // loop idle, as any later line read with nothing waiting there.
    reader = std::thread([this, &cb] {
      loop_.wait_settled();
      input_thread(0, cb);
    });
  });
  loop_.run();
  if (reader.joinable()) reader.join();
  std::thread standby;
  {
    MutexLock l(input_->mu);
    standby = std::move(input_->standby);
  }
  if (standby.joinable()) standby.join();
  if (closer_.joinable()) closer_.join();
  os::set_fault_hold_listener({});
  return rc;
}

void HeadlessHost::input_thread(int me, const Callbacks& cb) {
  Input& in = *input_;
  MutexLock l(in.mu);
  int quiet = 0;
  for (;;) {
    if (in.ended) return;
    if (in.reader == me) {
      l.unlock();
      const bool ended = read_lines(me, cb);
      l.lock();
      if (ended) {
        in.ended = true;
        in.cv.notify_all();
        return;
      }
      continue;
    }
    // The standby. It sleeps until a call runs on the reader's thread, then looks once a
    // tick: a call seen running at two looks in a row has held the reading for a tick.
    if (!in.watching) {
      in.cv.wait(l.native());
      continue;
    }
    const std::uint64_t seen = in.here_calls;
    const bool was_running = in.running_here;
    const auto until = std::chrono::steady_clock::now() + kStandbyTick;
    if (in.cv.wait_until(l.native(), until, [&]() REQUIRES(in.mu) { return in.ended; })) return;
    if (was_running && in.running_here && in.here_calls == seen) {
      in.reader = me;
      quiet = 0;
    } else if (!in.running_here && in.here_calls == seen) {
      if (++quiet >= kQuietTicks) {
        in.watching = false;
        quiet = 0;
      }
    } else {
      quiet = 0;
    }
  }
}

bool HeadlessHost::read_lines(int me, const Callbacks& cb) {
  Input& in = *input_;
  ByteBuffer& buf = in.buf;
  for (;;) {
    std::size_t line_start = 0;
    while (in.scanned < buf.size()) {
      const char* from = buf.data() + in.scanned;
      const void* nl = std::memchr(from, '\n', buf.size() - in.scanned);
      if (nl == nullptr) {
        in.scanned = buf.size();
        break;
      }
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      std::shared_ptr<shell::CommandMessage> here;
      if (in.dropping) {
        in.dropping = false;
      } else if (end - line_start > options_.max_line) {
        refuse_long_line();
      } else {
        const bool last = std::memchr(buf.data() + end + 1, '\n', buf.size() - end - 1) == nullptr;
        here = take_line(buf.view(line_start, end), cb, last);
      }
      line_start = in.scanned = end + 1;
      if (here) {
        // The rest of the buffer stays as it is for whichever thread reads next.
        buf.drop_front(line_start);
        in.scanned -= line_start;
        line_start = 0;
        if (!run_here(me, here, cb)) return false;
      }
    }
    if (!in.dropping && buf.size() - line_start > options_.max_line) {
      in.dropping = true;
      refuse_long_line();
    }
    if (in.dropping) line_start = buf.size();
    buf.drop_front(line_start);
    in.scanned -= line_start;
    auto n = in_(buf.reserve_tail(kReadBlock), kReadBlock);
    if (!n.ok()) fmt::print(stderr, "[headless] input: {}\n", n.status().message());
    if (!n.ok() || *n == 0) break;
    buf.grow(*n);
  }
  // A last line without a newline (never one over the limit: that one was being dropped).
  if (!in.dropping && buf.size() > 0) take_line(buf.view(0, buf.size()), cb, false);
  buf.clear();
  // End of input: once every call has answered, stop the loop.
  run_on_main([this, &cb] {
    closer_ = std::thread([this, &cb] {
      if (cb.wait_idle) cb.wait_idle();
      loop_.quit();
    });
  });
  return true;
}

bool HeadlessHost::run_here(int me, const std::shared_ptr<shell::CommandMessage>& msg, const Callbacks& cb) {
  Input& in = *input_;
  bool wake = false;
  {
    MutexLock l(in.mu);
    if (!in.standby.joinable()) in.standby = std::thread([this, &cb] { input_thread(1, cb); });
    in.running_here = true;
    ++in.here_calls;
    wake = !in.watching;
    in.watching = true;
  }
  if (wake) in.cv.notify_all();
  note_window(msg->window);
  const bool started = cb.start_here(*msg);
  bool still_reader = true;
  {
    MutexLock l(in.mu);
    in.running_here = false;
    still_reader = in.reader == me;
  }
  if (!started) send_to_loop(msg, cb);  // not an asynchronous command: the loop's, as any other
  return still_reader;
}

void HeadlessHost::send_to_loop(const std::shared_ptr<shell::CommandMessage>& msg, const Callbacks& cb) {
  run_on_main([this, &cb, msg] {
    note_window(msg->window);
    cb.on_command(std::move(*msg));
  });
}

void HeadlessHost::note_window(const std::string& label) {
  MutexLock l(mu_);
  windows_.insert(label);
}

void HeadlessHost::refuse_long_line() {
  run_on_main([this, limit = options_.max_line] {
    reject("a line is longer than the limit of " + std::to_string(limit) + " bytes");
  });
}

void HeadlessHost::reject(const std::string& reason) {
  write_line(shell::reply_text("null", false, "headless: " + reason));
}

std::shared_ptr<shell::CommandMessage> HeadlessHost::take_line(std::string_view line, const Callbacks& cb,
                                                               bool may_run_here) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return nullptr;  // blank lines are ignored
  auto refuse = [this](std::string reason) -> std::shared_ptr<shell::CommandMessage> {
    run_on_main([this, reason = std::move(reason)] { reject(reason); });
    return nullptr;
  };
  // A refused call is answered on the loop too, in its turn among the other answers there.
  auto refuse_call = [this](std::string id, std::string reason) -> std::shared_ptr<shell::CommandMessage> {
    run_on_main([this, id = std::move(id), reason = std::move(reason)] {
      write_line(shell::reply_text(id, false, std::move(reason)));
    });
    return nullptr;
  };
  auto parsed = shell::parse_message_object(line);
  if (!parsed.ok()) return refuse_call("null", parsed.status().message());
  Json& v = *parsed;
  std::string window = "main";
  if (auto w = v.find("window"); w != v.end() && !w->is_null()) {
    if (!w->is_string()) return refuse("\"window\" must be a string");
    window = w->get<std::string>();
  }
  if (auto h = v.find("hook"); h != v.end()) {
    if (!h->is_string()) return refuse("\"hook\" must be a string");
    std::string hook = h->get<std::string>();
    if (hook == "clock" || hook == "fault") {
      if (std::string refused = test_hook(hook, v); !refused.empty()) refuse(std::move(refused));
      return nullptr;
    }
    if (hook != "page_load" && hook != "window_destroyed" && hook != "second_instance") {
      return refuse("unknown hook " + hook);
    }
    run_on_main([this, &cb, hook = std::move(hook), window = std::move(window)] {
      if (hook == "page_load") {
        {
          MutexLock l(mu_);
          windows_.insert(window);
        }
        if (cb.on_page_load) cb.on_page_load(window);
      } else if (hook == "window_destroyed") {
        {
          MutexLock l(mu_);
          windows_.erase(window);
        }
        if (cb.on_window_destroyed) cb.on_window_destroyed(window);
      } else if (cb.on_second_instance) {
        cb.on_second_instance();
      }
    });
    return nullptr;
  }
  // The line's "window" is this channel's label; the call's own members never name it.
  shell::Call call = shell::read_call(v, std::move(window), true);
  if (!call.ok()) return refuse_call(call.id, std::move(call.refusal));
  auto msg = std::make_shared<shell::CommandMessage>(std::move(call.message));
  msg->respond =
      shell::framed_responder(std::move(call.id), [this](shell::ReplyFrame f) { write_line(f.head, f.body, f.tail); });
  // With nothing of the input still waiting on the loop (a hook, an earlier command), an
  // asynchronous command starts from here in its turn, sparing a thread wake-up; the last
  // line read so far may run here outright while no other call does.
  if (loop_.settled()) {
    if (may_run_here && cb.start_here) {
      MutexLock l(input_->mu);
      if (!input_->running_here) return msg;
    }
    if (cb.start_async) {
      note_window(msg->window);
      if (cb.start_async(*msg)) return nullptr;
    }
  }
  send_to_loop(msg, cb);
  return nullptr;
}

std::string HeadlessHost::test_hook(const std::string& hook, const Json& line) {
  auto member = [&line](const char* key) -> const Json* {
    auto it = line.find(key);
    return it == line.end() ? nullptr : &*it;
  };
  if (hook == "clock") {
    if (options_.manual_clock == nullptr) return "no manual clock";
    if (const Json* n = member("advance_ms")) {
      if (!n->is_number_unsigned()) return "\"advance_ms\" must be a number of milliseconds";
      options_.manual_clock->advance(std::chrono::milliseconds(n->get<std::int64_t>()));
      return "";
    }
    if (const Json* n = member("set_wall_ms")) {
      if (!n->is_number_integer()) return "\"set_wall_ms\" must be a number of milliseconds";
      options_.manual_clock->set_wall_nanos(n->get<std::int64_t>() * 1000000);
      return "";
    }
    return "a clock hook needs \"advance_ms\" or \"set_wall_ms\"";
  }
  if (const Json* item = member("set"); item != nullptr && item->is_string()) {
    Status armed = os::arm_fault_item(item->get<std::string>());
    return armed.ok() ? "" : armed.message();
  }
  if (const Json* point = member("release"); point != nullptr && point->is_string()) {
    os::release_fault(point->get<std::string>());
    return "";
  }
  return "a fault hook needs a \"set\" or \"release\" string";
}

std::vector<std::string> HeadlessHost::window_labels() const {
  MutexLock l(mu_);
  return {windows_.begin(), windows_.end()};
}

bool HeadlessHost::has_window(const std::string& label) const {
  MutexLock l(mu_);
  return windows_.count(label) != 0;
}

Status HeadlessHost::require_window(const std::string& label) const {
  if (!has_window(label)) return Status::NotFound("window not found: " + label);
  return Status::Ok();
}

Status HeadlessHost::create_window(const shell::WindowOptions& options) {
  MutexLock l(mu_);
  if (!windows_.insert(options.label).second)
    return Status::AlreadyExists("a window labelled " + options.label + " already exists");
  return Status::Ok();
}

Status HeadlessHost::close_window(const std::string& label) {
  MutexLock l(mu_);
  if (windows_.erase(label) == 0) return Status::NotFound("window not found: " + label);
  return Status::Ok();
}

Status HeadlessHost::show_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::unminimize_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::focus_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::set_window_theme(const std::string& label, const std::string&) { return require_window(label); }

void HeadlessHost::emit(const std::string& event, const std::string& label, const std::string& payload_json) {
  write_line("{\"event\":" + json::dump(event) + ",\"window\":" + json::dump(label) +
             ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}");
}

void HeadlessHost::run_on_main(std::function<void()> fn) { loop_.post(std::move(fn)); }

bool HeadlessHost::on_main_thread() const { return loop_.on_loop_thread(); }

Status HeadlessHost::open_external(const std::string& target) {
  fmt::print(stderr, "[headless] open {}\n", target);
  return Status::Ok();
}

Status HeadlessHost::reveal(const std::string& path, shell::RevealMode) {
  fmt::print(stderr, "[headless] reveal {}\n", path);
  return Status::Ok();
}

Result<std::vector<std::string>> HeadlessHost::pick_files(const shell::FileDialogOptions&) {
  return Status::Unavailable("no dialogs in headless mode");
}

Result<bool> HeadlessHost::message_dialog(const std::string& text, bool, shell::MessageKind kind) {
  fmt::print(stderr, "[headless] dialog ({}): {}\n", shell::message_kind_name(kind), text);
  return true;
}

}  // namespace quillmar::headless
