#pragma once
// The application's hooks and the shell services that live beside the host: the setup
// hook, the page-load and window-destroyed hooks, the single-instance hand-off, the
// path scopes and the web-view routines of the desktop host.
// Thread safety: the hooks run on the event-loop thread; the scopes from any thread;
// the routine slots are filled before the event loop starts and cleared after it ends.

#include <functional>
#include <string>

#include "quillmar/config/path_scope.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/command.h"

namespace quillmar::app {

// What the desktop host does inside a window's web view (event-loop thread). Empty in
// hosts without web views: the commands then fail with "with_webview failed: ...".
struct WebViewRoutines {
  std::function<Status(const std::string& label)> disable_browser_accelerator_keys;
  std::function<Status(const std::string& label)> register_clipboard_permission_handler;
  std::function<Status(const std::string& label, bool enabled)> set_allow_external_drop;
  std::function<Status(const std::string& label, bool enabled)> set_content_protection;
};

struct ShellServices {
  config::PathScope fs_scope;     // file access of the pages
  config::PathScope asset_scope;  // files served through the local-file URL
  WebViewRoutines webview;
};
ShellServices& shell_services();

// Setup: known folders into the file scope, the spool and the drag-out server, then the
// window "main" with the stored theme, sidebar layout and capture-protection flag. An
// error (the window cannot be created) ends the start-up.
Status setup_app(shell::AppHandle& app);

// A page of `label` started loading. For "main": every key and the master-key cache are
// wiped first. Then the databases of that window's leases close. Stops the process when
// a key lock is poisoned.
void on_page_load_handler(shell::AppHandle& app, const std::string& label);

// The window `label` was destroyed: the keys only it held are wiped, its databases
// close; for "main" every other window is destroyed too.
void on_window_destroyed(shell::AppHandle& app, const std::string& label);

// A second launch: "main" is shown, unminimized and focused; failures are ignored.
void on_second_instance(shell::AppHandle& app);

// The shell, scope, theme and web-view commands.
void register_shell_commands(shell::CommandTable& table);

}  // namespace quillmar::app
