#include "quillmar/shell/command.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "quillmar/platform/faults.h"
#include "quillmar/shell/call_message.h"
#include "quillmar/shell/wire_texts.h"

namespace quillmar::shell {

void CommandTable::add(std::string name, CommandKind kind, Handler handler) {
  auto [it, inserted] = entries_.emplace(std::move(name), Entry{kind, std::move(handler)});
  if (!inserted) {
    fmt::print(stderr, "[command_table] duplicate command {}\n", it->first);
    std::abort();
  }
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [n, e] : entries_) out.push_back(n);
  return out;
}

namespace {
// A handler that throws must still answer: the exception becomes its error string.
Reply run_guarded(const Handler& handler, Invocation& inv) {
  try {
    return handler(inv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "[invoke_handler] {} failed: {}\n", inv.command(), e.what());
    return Status::Error(std::string("internal error: ") + e.what());
  } catch (...) {
    fmt::print(stderr, "[invoke_handler] {} failed\n", inv.command());
    return Status::Error("internal error");
  }
}
}  // namespace

void Dispatcher::respond(const CommandMessage& msg, Reply reply) {
  if (!msg.respond) return;
  if (reply.ok())
    msg.respond(true, std::move(*reply));
  else
    msg.respond(false, reply.status().message());
}

void Dispatcher::done() {
  MutexLock l(mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void Dispatcher::begin() {
  MutexLock l(mu_);
  ++in_flight_;
}

bool Dispatcher::invoke_handler(CommandMessage msg) {
  const CommandTable::Entry* entry = table_.find(msg.name);
  if (entry == nullptr) return false;
  {
    MutexLock l(mu_);
    auto it = holds_.find(msg.window);
    // The window's call is being answered: its reply goes first, as a call's on the loop would.
    while (it != holds_.end() && it->second.answering) {
      answered_.wait(l.native());
      it = holds_.find(msg.window);
    }
    if (it != holds_.end()) {
      ++in_flight_;
      it->second.waiting.push_back(std::move(msg));
      return true;
    }
  }
  invoke_entry(entry, std::move(msg));
  return true;
}

void Dispatcher::invoke_entry(const CommandTable::Entry* entry, CommandMessage msg) {
  switch (entry->kind) {
    case CommandKind::kAsync:
      return spawn_async(entry, std::move(msg), Start::kTaskPool);
    case CommandKind::kSyncOffLoop: {
      MutexLock l(mu_);
      holds_.try_emplace(msg.window);  // a drain keeps the window's hold while it runs
      break;
    }
    case CommandKind::kSync:
      begin();
      {
        Invocation inv(app_, msg);
        respond(msg, run_guarded(entry->handler, inv));
      }
      done();
      return;
  }
  begin();
  auto owned = std::make_shared<CommandMessage>(std::move(msg));
  app_.runtime().spawn_blocking([this, entry, owned]() mutable {
    Reply reply = Status::Error("");
    {
      Invocation inv(app_, *owned);
      // A test holds the call here to see what goes on meanwhile.
      Status held = os::fault_point("dispatcher.off_loop");
      reply = held.ok() ? run_guarded(entry->handler, inv) : Reply(std::move(held));
    }
    // The calls of the window that came meanwhile run after the reply, from the loop; with
    // none, the window's next call waits only for the reply to be handed over, then runs at
    // once, as after a call on the loop.
    const std::string window = owned->window;
    bool waited_for = false;
    {
      MutexLock l(mu_);
      Hold& hold = holds_.at(window);
      waited_for = !hold.waiting.empty();
      hold.answering = !waited_for;
    }
    respond(*owned, std::move(reply));
    owned.reset();
    if (waited_for) {
      release_hold(window);
    } else {
      {
        MutexLock l(mu_);
        holds_.erase(window);
      }
      answered_.notify_all();
    }
    done();
  });
}

void Dispatcher::release_hold(const std::string& window) {
  {
    MutexLock l(mu_);
    holds_.at(window).released = true;
  }
  // Woken, a wait_idle on the loop thread after the loop's end runs the drain itself.
  idle_.notify_all();
  app_.host().run_on_main([this, window, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) drain(window);
  });
}

void Dispatcher::drain(const std::string& window) {
  std::deque<CommandMessage> waiting;
  {
    MutexLock l(mu_);
    auto it = holds_.find(window);
    if (it == holds_.end() || !it->second.released) return;  // drained already
    it->second.released = false;
    waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
  }
  // The hold stays while the waiting calls run, so that a call arriving meanwhile from
  // another thread cannot pass them; it ends with the last one, unless one of them is
  // off the loop again: the rest then wait for that one.
  while (!waiting.empty()) {
    CommandMessage msg = std::move(waiting.front());
    waiting.pop_front();
    const CommandTable::Entry* entry = table_.find(msg.name);
    const bool again = entry->kind == CommandKind::kSyncOffLoop;
    if (again) {
      // Back in the hold before the call starts, which may end at once and look for them.
      MutexLock l(mu_);
      auto& hold = holds_[window];
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) hold.waiting.push_front(std::move(*it));
      waiting.clear();
    }
    invoke_entry(entry, std::move(msg));
    done();  // its count as a waiting call
    if (again) return;
  }
  MutexLock l(mu_);
  if (auto it = holds_.find(window); it != holds_.end() && it->second.waiting.empty()) holds_.erase(it);
}

// Off the loop: the task begins on a blocking thread when one is free, so that a command
// going straight to its blocking job (most do) runs it there without a second hand-off.
bool Dispatcher::start_async(CommandMessage& msg) { return start_off_loop(msg, Start::kBlockingThread); }

bool Dispatcher::start_here(CommandMessage& msg) { return start_off_loop(msg, Start::kHere); }

bool Dispatcher::start_off_loop(CommandMessage& msg, Start where) {
  const CommandTable::Entry* entry = table_.find(msg.name);
  if (entry == nullptr && msg.respond && !msg.name.starts_with(kPageServicePrefix)) {
    // A name that is no command changes nothing: its refusal needs no turn on the loop. A
    // page-service name is not the table's: the host's loop routes it to its services.
    msg.respond(false, kUnknownCommandPrefix + msg.name + kUnknownCommandSuffix);
    return true;
  }
  if (entry == nullptr || entry->kind != CommandKind::kAsync) return false;
  {
    MutexLock l(mu_);
    if (holds_.count(msg.window) != 0) return false;  // the loop queues it behind the held call
  }
  spawn_async(entry, std::move(msg), where);
  return true;
}

void Dispatcher::spawn_async(const CommandTable::Entry* entry, CommandMessage msg, Start where) {
  // The call counts as in flight until the task has let go of its message: a caller that
  // destroys the dispatcher once every reply has arrived must find nothing still running.
  begin();
  auto owned = std::make_shared<CommandMessage>(std::move(msg));
  auto task = [this, entry, owned]() mutable {
    {
      Invocation inv(app_, *owned);
      respond(*owned, run_guarded(entry->handler, inv));
    }
    owned.reset();
    done();
  };
  switch (where) {
    case Start::kTaskPool:
      app_.runtime().spawn(std::move(task));
      break;
    case Start::kBlockingThread:
      app_.runtime().spawn_at_blocking(std::move(task));
      break;
    case Start::kHere:
      app_.runtime().spawn_here(std::move(task));
      break;
  }
}

void Dispatcher::dispatch(CommandMessage msg) {
  Responder respond = msg.respond;
  std::string name = msg.name;
  if (!invoke_handler(std::move(msg)) && respond) respond(false, kUnknownCommandPrefix + name + kUnknownCommandSuffix);
}

void Dispatcher::wait_idle() {
  MutexLock l(mu_);
  for (;;) {
    if (in_flight_ == 0) return;
    if (app_.host().on_main_thread()) {
      auto released = std::find_if(holds_.begin(), holds_.end(), [](const auto& h) { return h.second.released; });
      if (released != holds_.end()) {
        const std::string window = released->first;
        l.unlock();
        drain(window);
        l.lock();
        continue;
      }
    }
    idle_.wait(l.native());
  }
}

}  // namespace quillmar::shell
