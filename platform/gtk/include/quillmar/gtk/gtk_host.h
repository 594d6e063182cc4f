#pragma once
// The desktop host: one GTK 3 window per label, each holding one WebKitGTK web view with
// its own user content manager, so that every IPC message is known to come from that
// window. Pages reach the back end through `window.__QUILLMAR__.invoke(cmd, args)` (a
// Promise) and `listen(event, cb)`, injected into top-level pages of the program's own
// scheme only; a message from any other page or frame is refused. Replies and events are
// delivered on the event-loop thread. The GApplication identifier makes the process a
// single instance: a second launch activates the first and exits.
//
// Thread safety: the shell::Host methods from any thread (they hop to the event-loop
// thread and wait where GTK needs it); run() and the web-view routines on the thread
// that runs the loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/shell/command.h"
#include "quillmar/shell/host.h"
#include "quillmar/shell/page_services.h"
#include "quillmar/shell/scheme.h"

namespace quillmar::gtk {

// The answer to one request of a custom scheme.
struct SchemeResponse {
  int status = 200;
  std::string mime = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Arguments: the request's path (still percent-encoded) and the calling window's label.
using SchemeHandler = std::function<SchemeResponse(const std::string& path, const std::string& label)>;

struct GtkHostOptions {
  std::string app_id;    // the GApplication identifier (single instance)
  std::string data_dir;  // web-view storage and ".window-state.json"
  std::string app_name;
  std::string app_version;
  SchemeHandler page_handler;  // "quillmar://app/<path>"
  // "vault://localhost/...": answered from any thread, finished on the event loop, its
  // headers sent as given; none: 404.
  shell::AsyncSchemeHandler vault_handler;
  std::function<bool(const std::string&)> asset_allowed;  // local-file URL: may this file be served?
  std::function<bool(const std::string&)> track_window_state;
  std::function<bool(std::string_view)> link_allowed;
  std::function<bool(std::string_view operation, std::string_view label)> operation_allowed;
  std::function<std::string(std::string_view operation)> refusal;
  // Whether a canonical path lies inside the file-system service's scope for an access.
  shell::FsAllowed fs_allowed;
  // A file the user dropped on a window from outside, before the page hears of it, or picked
  // in a file dialog: the page may read it (and only read it) from then on (the editor
  // copies a dropped image through the file service).
  std::function<void(const std::string&)> file_dropped;
  // The answer of a save dialog: the page may write that one file from then on.
  std::function<void(const std::string&)> file_to_save;
  // The key-value store files that pages reach through the store service.
  std::function<shell::StoreFiles*()> stores;
  // The update service's operations (see shell::PageServiceOptions::updater).
  shell::ServiceOperation updater;
  // The process service's restart (see shell::PageServiceOptions::restart).
  std::function<Status()> restart;
  // How long a page that listens for the close request has to take it in (the bridge's
  // listeners ran) before the window is destroyed without it, besides the few seconds it may
  // spend on key presses it is still owed; read on the process clock.
  std::int64_t close_heard_ms = 15000;
  // For tests only: a WebDriver (WebKitWebDriver) may drive the windows; a session it
  // starts is handed the main window's web view.
  bool automation = false;
};

struct GtkCallbacks {
  std::function<Status()> setup;  // once, before any window event; an error ends the program
  std::function<void(shell::CommandMessage)> on_command;
  std::function<void(const std::string& label)> on_page_load_started;
  std::function<void(const std::string& label)> on_page_load_finished;
  std::function<void(const std::string& label)> on_window_destroyed;
  std::function<void()> on_second_instance;
};

class GtkHost final : public shell::Host {
 public:
  // The scheme of the program's pages and the origin under which they are served.
  static constexpr std::string_view kPageScheme = "quillmar";
  static constexpr std::string_view kPageOrigin = "quillmar://app";
  static constexpr std::string_view kFileScheme = "asset";
  static constexpr std::string_view kVaultScheme = "vault";

  explicit GtkHost(GtkHostOptions options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Runs the event loop until the last window is gone or quit(); the process exit code.
  // In a second instance it hands over to the first and returns 0 at once.
  int run(const GtkCallbacks& callbacks);
  // Ends the loop, first answering every dialog still open as cancelled (its nested loop
  // would otherwise hold the loop's end off until someone answered it); a dialog asked for
  // after this is refused.
  void quit();
  // Answers every message box and file dialog now open as cancelled: a termination's close
  // goes ahead without a question nobody will answer.
  void dismiss_dialogs();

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

  // Web-view routines (event-loop thread). NotFound when the window is gone.
  // Swallows F7 key presses in that window's web view (WebKitGTK binds no other browser
  // shortcut of its own).
  Status disable_browser_accelerator_keys(const std::string& label);
  // Grants the page's clipboard-read permission requests without a prompt.
  Status allow_clipboard_read(const std::string& label);
  // On: files dragged in from other programs are dropped as "window:file-drop" with their
  // paths (the page still sees the drag move over it). Off: such drags are refused.
  Status set_allow_external_drop(const std::string& label, bool enabled);
  // Kept as the window's flag only: X11 and Wayland offer no capture exclusion.
  Status set_content_protection(const std::string& label, bool enabled);

  // Reloads a window's page (event-loop thread).
  Status reload(const std::string& label);
  // The window's close as its title bar's button asks for it: a page that listens for the
  // request decides (within the close wait), else the window goes.
  Status request_close(const std::string& label);
  // Runs an async function body in the page and hands its JSON result to `done`.
  void evaluate(const std::string& label, const std::string& body, std::function<void(Result<std::string>)> done);
  // Writes the visible part of a window's web view as a PNG file.
  void snapshot_png(const std::string& label, const std::string& path, std::function<void(Status)> done);

  // Internal: the GTK objects of one label, and the host's own state.
  struct Window;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::gtk
