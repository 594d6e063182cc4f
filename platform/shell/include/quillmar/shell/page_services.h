#pragma once
// The shell services that pages call directly ("plugin:<service>|<op>"): application
// facts, window events, link opening, key-value stores, dialogs, windows, the file system
// the known folders and the process (exit and restart). One implementation for every host: a host hands each call with
// the calling window's label to PageServices::call and supplies what only it can do
// through PageWindows.
//
// Every call is first checked against the access table (`operation_allowed`); a refused
// call changes nothing and fails with `refusal(op)`. A file-system path must be absolute,
// hold no NUL byte and resolve (links followed; for remove, rename and lstat the last
// component itself is kept) inside what `fs_allowed` admits for the call's access (reading
// for exists, stat, lstat, reading and listing and a copy's source; writing for the rest),
// else the call is refused ("forbidden path: <path>") before anything is touched. The file
// (or the entry's folder) is then opened once and the place the kernel gives for what was
// opened is checked again, so a link swapped in meanwhile is refused in the same words; the
// call works on that descriptor only. A read answers at most kMaxPageFileBytes.
// File-system errors read "<strerror> (os error <n>)".
//
// The hosts hand the file service's calls to call_file(), which runs them on a pool of the
// services' own: as many at once as the pages send, except that a call waits for every
// earlier one whose path is the same as one of its own or lies inside or above it (so a
// page's write, then read, of one file keep their order, as do a folder's making and the
// writes into it).
//
// Thread safety: call() from the host's event-loop thread, except for the file service's
// operations ("fs|..."), which keep no state here and may be called from any thread;
// call_file(), listens() and forget_page() from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/message_limits.h"
#include "quillmar/shell/store_file.h"

namespace quillmar::shell {

// A dialog a page asked for: "open", "save" or "message".
struct DialogRequest {
  std::string kind;
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
  std::string message;
  bool ask = false;                               // a question with two answers instead of a notice
  MessageKind message_kind = MessageKind::kInfo;  // how a message looks (the page's `kind`)
  std::string ok_label;
  std::string cancel_label;
  std::vector<FileFilter> filters;  // file dialogs only
};
// The dialog of a page's "dialog|open", "dialog|save" or "dialog|message" call (`operation`
// without "plugin:"), read from its arguments as every host shows it: InvalidArgument for
// odd filters or a `kind` other than "info", "warning" or "error".
Result<DialogRequest> parse_dialog_request(std::string_view operation, const Json& args);

// A dialog's answer: a path, a list of paths or null for the file dialogs, true or false
// for a message.
using DialogDone = std::function<void(Result<Json>)>;

// kClose is the user's close: a page that listens for the close request decides; kDestroy
// always ends the window. kStartDrag moves the window with the pointer (an undecorated
// window's own title bar).
enum class WindowAction { kClose, kDestroy, kMinimize, kUnminimize, kFocus, kToggleMaximize, kStartDrag };

// What a window shows of itself, as a page reads it back.
struct WindowFlags {
  std::string theme;  // "light" or "dark"
  bool decorated = true;
  bool focused = false;
  bool content_protected = false;
  bool maximized = false;
  bool minimized = false;
};

// The host's own side of the window and dialog services. NotFound for an unknown label.
class PageWindows {
 public:
  virtual ~PageWindows() = default;
  // A window a page asked for; the reply's JSON text.
  virtual Result<std::string> open_page_window(const WindowOptions& options) = 0;
  virtual Status window_action(const std::string& label, WindowAction action) = 0;
  virtual Status set_decorations(const std::string& label, bool on) = 0;
  virtual Status set_content_protected(const std::string& label, bool on) = 0;
  virtual Result<WindowFlags> window_flags(const std::string& label) = 0;
  // Shows a dialog for the window `label`; `done` runs once, on the event-loop thread.
  virtual void show_dialog(const std::string& label, const DialogRequest& request, DialogDone done) = 0;
  // Ends the event loop: the host's run() then answers `code`. Event-loop thread.
  virtual void end_app(int code) = 0;
};

// An operation served outside the shell (the update service): `respond` runs exactly once,
// from any thread.
using ServiceOperation =
    std::function<void(const std::string& label, const std::string& operation, const Json& args, Responder respond)>;

// What a page's file call does with a path: looks at or reads it, or changes it.
enum class FsAccess { kRead, kWrite };
// Whether a canonical path lies inside the pages' file-system scope for `access`.
using FsAllowed = std::function<bool(const std::string& canonical, FsAccess access)>;

// The largest file a page reads in one call: the most whose base64 text still fits in one
// message back (a page that read more could never write it anywhere). Larger reads fail
// with "the file is larger than 192 MiB, more than a page reads at once: <path>".
inline constexpr std::uint64_t kMaxPageFileBytes = kMaxMessageBytes / 4 * 3;

struct PageServiceOptions {
  std::string app_name;
  std::string app_version;
  std::string app_id;
  std::string data_dir;  // "appLocalData" and the store files' folder
  std::function<bool(std::string_view operation, std::string_view label)> operation_allowed;
  std::function<std::string(std::string_view operation)> refusal;
  std::function<bool(std::string_view url)> link_allowed;
  std::function<Status(const std::string& url)> open_url;
  FsAllowed fs_allowed;
  // A file the user picked in a file dialog for a page to open: the pages may read it (and
  // only read it) from then on. Unset: picking grants nothing.
  std::function<void(const std::string& path)> file_chosen;
  // The answer of a save dialog: the pages may write that one file from then on. Unset:
  // the answer grants nothing.
  std::function<void(const std::string& path)> file_to_save;
  std::function<StoreFiles*()> stores;
  // "updater|..." and "resources|close"; unset: those calls fail.
  ServiceOperation updater;
  // "process|restart": sees to it that the program starts anew (the desktop once its host
  // is gone; a test host only says what it would start); the host then ends with 0. Unset: the call fails.
  // "process|exit" needs nothing here: the host ends with the code the page gives (0 when none).
  std::function<Status()> restart;
};

// The event a page listens for when it wants to decide about its window's close itself.
inline constexpr const char* kCloseRequested = "window:close-requested";

class PageServices final {
 public:
  PageServices(PageServiceOptions options, Host& host, PageWindows& windows);
  // Waits for the file calls still queued or running.
  ~PageServices();
  PageServices(const PageServices&) = delete;
  PageServices& operator=(const PageServices&) = delete;

  // Runs `operation` ("fs|read_text_file", without "plugin:") for the window `label`;
  // `respond` runs exactly once, at once or when a dialog is answered.
  void call(const std::string& label, const std::string& operation, const Json& args, Responder respond);
  // A file-service call ("fs|...") queued on the file pool, in order with the earlier calls
  // on overlapping paths; `respond` runs once, on a thread of that pool.
  void call_file(const std::string& label, std::string operation, Json args, Responder respond);

  // Whether a page of `label` has a listener for `event` registered ("event|listen").
  bool listens(const std::string& label, const std::string& event) const;
  // A page of `label` loaded anew or its window went: its registrations go.
  void forget_page(const std::string& label);

 private:
  Reply run(const std::string& label, const std::string& op, const Json& args);
  Reply fs_operation(const std::string& op, const Json& args);
  void grant_dialog_answer(const std::string& kind, bool directory, const Json& answer);
  Reply store_operation(const std::string& op, const Json& args);
  Reply window_operation(const std::string& label, const std::string& op, const Json& args);
  Reply event_operation(const std::string& label, const std::string& op, const Json& args);

  PageServiceOptions options_;
  Host& host_;
  PageWindows& windows_;
  mutable Mutex mu_;
  std::map<std::string, std::map<long, std::string>> listeners_ GUARDED_BY(mu_);  // label -> id -> event
  long next_listener_ GUARDED_BY(mu_) = 1;
  struct FileCalls;
  std::unique_ptr<FileCalls> file_calls_;  // last: it goes first, waiting for its calls
};

// "<strerror> (os error <n>)" out of an error of the os layer, whatever step it names.
std::string os_error_text(const Status& status);

}  // namespace quillmar::shell
