#include "quillmar/shell/command.h"

#include <fmt/core.h>

#include <cstdlib>
#include <exception>
#include <memory>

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
  std::lock_guard l(mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void Dispatcher::begin() {
  std::lock_guard l(mu_);
  ++in_flight_;
}

bool Dispatcher::invoke_handler(CommandMessage msg) {
  const CommandTable::Entry* entry = table_.find(msg.name);
  if (entry == nullptr) return false;
  if (entry->kind != CommandKind::kSync) {
    spawn_async(entry, std::move(msg), Start::kTaskPool);
    return true;
  }
  begin();
  {
    Invocation inv(app_, msg);
    respond(msg, run_guarded(entry->handler, inv));
  }
  done();
  return true;
}

// Off the loop: the task begins on a blocking thread when one is free, so that a command
// going straight to its blocking job (most do) runs it there without a second hand-off.
bool Dispatcher::start_async(CommandMessage& msg) { return start_off_loop(msg, Start::kBlockingThread); }

bool Dispatcher::start_here(CommandMessage& msg) { return start_off_loop(msg, Start::kHere); }

bool Dispatcher::start_off_loop(CommandMessage& msg, Start where) {
  const CommandTable::Entry* entry = table_.find(msg.name);
  if (entry == nullptr || entry->kind == CommandKind::kSync) return false;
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
  if (!invoke_handler(std::move(msg)) && respond) respond(false, "Command " + name + " not found");
}

void Dispatcher::wait_idle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return in_flight_ == 0; });
}

}  // namespace quillmar::shell
