#pragma once
// Commands: the table that maps each command name to its handler, and the dispatcher.
//
// A handler reads its arguments through Invocation in its declaration order; the first
// argument that cannot be read ends the call with
//   "invalid args `{key}` for command `{name}`: {reason}"
// where the reason is the reader's text, "command {name} missing required key {key}" for an
// absent key, or "command {name} expected a value for key {key} but the IPC call used a bytes
// payload" for a call whose body is raw bytes.
// A name that is not in the table is rejected with "Command {name} not found".
//
// Every argument that names a file or folder (a path, a file name, a list of them) is read
// with path_arg / optional_path_arg (QM_PATH_ARG, QM_OPT_PATH_ARG), never as a plain string:
// a NUL byte would cut the name short at the system call, so the handler would act on
// another file than the one it checked. Such an argument is refused with the argument error
// above and the reason kNulInPath, before the handler touches any file.
//
// Synchronous commands run inside dispatch on the calling (event-loop) thread; the
// others run as tasks on the runtime. Exactly one reply goes back per message.
// A synchronous command whose work is long (large data to seal or open) may run off the
// loop instead (CommandKind::kSyncOffLoop): it stays synchronous for its caller, whose
// later calls wait (in their order) until its reply has gone, while the other windows'
// calls go on.
// The calling window's label comes from the channel the message arrived on, never from
// the arguments.
//
// Thread safety: the table is filled before the first message and read-only afterwards.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/records/record.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::shell {

// The reply of a handler: the JSON text of its success value, or its error string.
using Reply = Result<std::string>;

// Receives exactly one call: ok with JSON text, or an error string. The text is handed
// over, so a large reply can be kept without a copy.
using Responder = std::function<void(bool ok, std::string text)>;

struct CommandMessage {
  std::string name;
  Json args = Json::object();        // the argument object
  std::optional<std::string> bytes;  // a raw byte payload instead of arguments
  std::string window;                // calling window label, from the channel
  Responder respond;
};

// The reason given for a path argument that holds a NUL byte.
inline constexpr const char* kNulInPath = "a path cannot contain a NUL byte";

class Invocation final {
 public:
  Invocation(AppHandle& app, CommandMessage& msg) : app_(app), msg_(msg) {}

  const std::string& command() const { return msg_.name; }
  const std::string& window_label() const { return msg_.window; }
  AppHandle& app() { return app_; }
  template <class T>
  T& state() {
    return app_.state<T>();
  }
  // The raw byte payload, when the call carried one.
  const std::optional<std::string>& bytes() const { return msg_.bytes; }

  // A required argument.
  template <class T>
  Result<T> arg(std::string_view key) const {
    if (msg_.bytes) return bytes_error(key);
    const Json* member = find(key);
    if (member == nullptr) {
      return args_error(key,
                        Status::InvalidArgument("command " + msg_.name + " missing required key " + std::string(key)));
    }
    auto r = json::read_value<T>(*member);
    if (!r.ok()) return args_error(key, r.status());
    return r;
  }

  // A required argument moved out of the argument object, so that the message keeps no
  // copy of it (passwords and PINs: the caller wipes what it took). The errors of arg().
  Result<Json> take_arg(std::string_view key) {
    if (msg_.bytes) return bytes_error(key);
    if (find(key) == nullptr) {
      return args_error(key,
                        Status::InvalidArgument("command " + msg_.name + " missing required key " + std::string(key)));
    }
    auto it = msg_.args.find(std::string(key));
    Json value = std::move(*it);  // moves the string's storage, leaving null behind
    msg_.args.erase(it);
    return value;
  }

  // An optional argument: absent or null is none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    if (msg_.bytes) return bytes_error(key);
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>();
    auto r = json::read_value<T>(*member);
    if (!r.ok()) return args_error(key, r.status());
    return std::optional<T>(std::move(r).value());
  }

  // A required path argument: a text, or a list of texts for T = std::vector<std::string>.
  template <class T = std::string>
  Result<T> path_arg(std::string_view key) const {
    QM_ASSIGN_OR_RETURN(T value, arg<T>(key));
    QM_TRY(check_path(key, value));
    return value;
  }

  // An optional path argument: absent or null is none.
  template <class T = std::string>
  Result<std::optional<T>> optional_path_arg(std::string_view key) const {
    QM_ASSIGN_OR_RETURN(std::optional<T> value, optional_arg<T>(key));
    if (value) QM_TRY(check_path(key, *value));
    return value;
  }

  // The refusal of path_arg for a path held inside the argument `key` (a field of a
  // record in a list, say): the argument error when the text holds a NUL byte.
  Status check_path(std::string_view key, const std::string& text) const {
    if (text.find('\0') != std::string::npos) return args_error(key, Status::InvalidArgument(kNulInPath));
    return Status::Ok();
  }
  Status check_path(std::string_view key, const std::vector<std::string>& texts) const {
    for (const auto& t : texts) QM_TRY(check_path(key, t));
    return Status::Ok();
  }

 private:
  const Json* find(std::string_view key) const {
    if (!msg_.args.is_object()) return nullptr;
    auto it = msg_.args.find(std::string(key));
    return it == msg_.args.end() ? nullptr : &*it;
  }
  Status bytes_error(std::string_view key) const {
    return args_error(key, Status::InvalidArgument("command " + msg_.name + " expected a value for key " +
                                                   std::string(key) + " but the IPC call used a bytes payload"));
  }
  Status args_error(std::string_view key, const Status& reader) const {
    return Status::InvalidArgument("invalid args `" + std::string(key) + "` for command `" + msg_.name +
                                   "`: " + reader.message());
  }

  AppHandle& app_;
  CommandMessage& msg_;
};

using Handler = std::function<Reply(Invocation&)>;
// kSyncOffLoop: synchronous for the calling window (its later calls wait for the reply),
// the handler run on the runtime's blocking pool, so that no other window waits for it.
enum class CommandKind { kSync, kAsync, kSyncOffLoop };

class CommandTable final {
 public:
  struct Entry {
    CommandKind kind;
    Handler handler;
  };
  // Aborts on a duplicate name (a registration bug).
  void add(std::string name, CommandKind kind, Handler handler);
  void add_sync(std::string name, Handler handler) { add(std::move(name), CommandKind::kSync, std::move(handler)); }
  void add_async(std::string name, Handler handler) { add(std::move(name), CommandKind::kAsync, std::move(handler)); }
  void add_sync_off_loop(std::string name, Handler handler) {
    add(std::move(name), CommandKind::kSyncOffLoop, std::move(handler));
  }
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// Routes command messages to the table and counts the calls in flight.
class Dispatcher final {
 public:
  Dispatcher(AppHandle& app, const CommandTable& table) : app_(app), table_(table) {}
  // Waits for the calls still in flight.
  ~Dispatcher() { wait_idle(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes charge of the reply and returns true, or returns false (the reply not sent)
  // when the name is not in the table. Called on the event-loop thread. A call from a
  // window whose off-loop synchronous call is still running waits for it, in order.
  bool invoke_handler(CommandMessage msg);

  // invoke_handler, rejecting an unknown name with "Command {name} not found".
  void dispatch(CommandMessage msg);

  // From any thread: starts `msg` on the task pool and returns true when it names an
  // asynchronous command and its window has no call waited for, or answers it "Command
  // {name} not found" and returns true when it names no command; otherwise returns false
  // and leaves `msg` as it was. A host calls
  // it off its loop thread only when nothing it handed to the loop is still unfinished, so
  // that calls start in the order they came.
  bool start_async(CommandMessage& msg);
  // start_async, except that the task begins on the calling thread and runs there until it
  // ends or first steps aside, its blocking jobs with it (Runtime::spawn_here): for an input
  // thread that would only wait for the answer meanwhile.
  bool start_here(CommandMessage& msg);

  // Blocks until no call is in flight (the calls waiting behind an off-loop synchronous
  // call included). On the event-loop thread after the loop has ended, the waiting calls
  // run here, since nothing else will run them.
  void wait_idle();

 private:
  // A window whose off-loop synchronous call runs, and its calls that came meanwhile.
  struct Hold {
    std::deque<CommandMessage> waiting;  // each counts as in flight
    bool released = false;               // the call has answered: a drain is posted
    bool answering = false;              // none waiting: the reply is being handed over
  };
  // Runs a found entry: on this thread, as a task, or off the loop under its window's hold.
  void invoke_entry(const CommandTable::Entry* entry, CommandMessage msg);
  void release_hold(const std::string& window);
  // On the loop thread: the waiting calls of a released hold, dispatched in their order.
  void drain(const std::string& window);
  static void respond(const CommandMessage& msg, Reply reply);
  enum class Start { kTaskPool, kBlockingThread, kHere };
  bool start_off_loop(CommandMessage& msg, Start where);
  void spawn_async(const CommandTable::Entry* entry, CommandMessage msg, Start where);
  void begin();
  void done();
  AppHandle& app_;
  const CommandTable& table_;
  Mutex mu_;
  std::condition_variable idle_;
  std::condition_variable answered_;  // a hold's `answering` has ended
  std::size_t in_flight_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Hold> holds_ GUARDED_BY(mu_);  // by window label
  // Posted drains check it, so that one run after the dispatcher has gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Reply helpers.
inline Reply null_reply() { return std::string("null"); }
template <class T>
Reply json_reply(const T& value) {
  return json::to_text(value);
}

}  // namespace quillmar::shell

// Reads a required argument into a new variable or returns the argument error.
#define QM_ARG(type, var, inv, key) QM_ASSIGN_OR_RETURN(type var, (inv).template arg<type>(key))
#define QM_OPT_ARG(type, var, inv, key) \
  QM_ASSIGN_OR_RETURN(std::optional<type> var, (inv).template optional_arg<type>(key))
// The same for arguments that name files or folders (std::string or std::vector<std::string>).
#define QM_PATH_ARG(type, var, inv, key) QM_ASSIGN_OR_RETURN(type var, (inv).template path_arg<type>(key))
#define QM_OPT_PATH_ARG(type, var, inv, key) \
  QM_ASSIGN_OR_RETURN(std::optional<type> var, (inv).template optional_path_arg<type>(key))
