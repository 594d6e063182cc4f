/*
 * Handles the page's requests that act on the desktop: opening a path outside the program,
 * widening two directory scopes, setting the theme and adjusting the web view. A handler reads its
 * arguments from the Invocation, checks them, then calls the host or a service from
 * shell_services(), and answers null or an error status. Web-view work goes through run_webview,
 * which blocks the calling thread until the event loop has run the routine. The two suppress
 * commands share suppress_once and differ only in their label set and routine.
 */
#include <fmt/core.h>

#include <future>
#include <memory>

#include "hooks.h"
#include "quillmar/app/webview_state.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/platform/paths.h"

namespace quillmar::app {

namespace {

using shell::Invocation;
using shell::Reply;

// Runs a web-view routine on the event-loop thread and waits for its result. A closure
// that the loop drops unrun (the host is shutting down) breaks the promise.
Status run_webview(shell::AppHandle& app, std::function<Status()> routine) {
  // A std::promise can't be copied, while a std::function needs a copyable target; the shared
  // pointer lets the closure be stored as one.
  auto promise = std::make_shared<std::promise<Status>>();
  auto result = promise->get_future();
  app.host().run_on_main([promise, routine = std::move(routine)] { promise->set_value(routine()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return Status::Error("with_webview callback dropped");
  }
}

// Stands in for the result when shell_services() holds an empty routine; callers test for that
// first, so nothing is posted to the event loop.
const Status kNoWebView = Status::Error("with_webview failed: this host has no web view");

// Once per window label: the label enters the set before the routine runs and leaves it
// again only when the routine fails, so that a later call retries.
Reply suppress_once(Invocation& inv, Poisonable<std::set<std::string>>& labels, const char* poisoned,
                    const std::function<Status(const std::string&)>& routine) {
  const std::string label = inv.window_label();
  {
    // The lock covers only the insert and is released before run_webview blocks, so calls for
    // other windows aren't held up by a slow routine.
    auto set = labels.lock();
    if (!set.ok()) return Status::Error(poisoned);
    // With "main" already in the set, insert().second is false and the call answers null without
    // touching the web view. That also happens while the first call for "main" is still running,
    // so null doesn't prove that the routine has finished.
    if (!(**set).insert(label).second) return shell::null_reply();
  }
  Status s = routine ? run_webview(inv.app(), [&routine, label] { return routine(label); }) : kNoWebView;
  if (s.ok()) return shell::null_reply();
  // A missing routine ends here too: its label is taken out again, so a host without a web view
  // repeats the error on later calls instead of answering null.
  if (auto set = labels.lock(); set.ok()) (**set).erase(label);
  return Status::Error(s.message());
}

Reply open_path_in_explorer(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  auto canonical = inv.app().runtime().blocking([&] { return os::canonicalize(path); });
  if (!canonical.ok()) return Status::Error("パス解決失敗: " + canonical.status().message());
  // The root check and the opening below both use the canonical path, not the argument, so a path
  // such as "<root>/../x" is judged by where it really leads.
  QM_ASSIGN_OR_RETURN(bool inside, folders::path_in_any_root(inv.state<folders::NotebookRootIndex>(), *canonical));
  if (!inside) return Status::Error("Vault フォルダ外のパスは開けません");
  if (Status s = inv.app().host().open_external(*canonical); !s.ok()) {
    return Status::Error("explorer.exe 起動エラー: " + s.message());
  }
  return shell::null_reply();
}

Reply grant_fs_scope(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  if (!os::is_absolute(path)) return Status::Error("path must be absolute");
  // Only a relative path is an error to the caller. A scope that refuses the directory is logged
  // on stderr and the answer is still null, unlike in grant_asset_scope, which passes the refusal
  // on.
  if (Status s = shell_services().fs_scope.allow_directory(path); !s.ok()) {
    fmt::print(stderr, "[grant_fs_scope] allow_directory failed for {}: {}\n", path, s.message());
  }
  return shell::null_reply();
}

Reply grant_asset_scope(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  if (!os::is_absolute(path)) return Status::Error("path must be absolute");
  if (Status s = shell_services().asset_scope.allow_directory(path); !s.ok()) return Status::Error(s.message());
  return shell::null_reply();
}

// The theme goes to "main" whichever window asks; the other windows follow it through
// the interface.
Reply set_window_theme(Invocation& inv) {
  QM_ARG(std::string, theme, inv, "theme");
  shell::Host& host = inv.app().host();
  // Anything but the exact text "light" selects dark, so "Light" and an empty string do too. A
  // missing main window or a failing host call still answers null.
  if (host.has_window("main")) (void)host.set_window_theme("main", theme == "light" ? "light" : "dark");
  return shell::null_reply();
}

Reply suppress_browser_accelerator_keys(Invocation& inv) {
  return suppress_once(inv, inv.state<BrowserAcceleratorSuppressedState>().labels,
                       "BrowserAcceleratorSuppressedState lock poisoned",
                       shell_services().webview.disable_browser_accelerator_keys);
}

Reply suppress_clipboard_read_prompt(Invocation& inv) {
  return suppress_once(inv, inv.state<ClipboardPromptSuppressedState>().labels,
                       "ClipboardPromptSuppressedState lock poisoned",
                       shell_services().webview.register_clipboard_permission_handler);
}

// Keeps no record of earlier calls, unlike the suppress commands: the setting can go both ways, so
// each call runs the routine again with the new value.
Reply set_main_window_drag_drop(Invocation& inv) {
  QM_ARG(bool, enabled, inv, "enabled");
  if (!inv.app().host().has_window("main")) return Status::Error("main window not found");
  const auto& routine = shell_services().webview.set_allow_external_drop;
  Status s = routine ? run_webview(inv.app(), [&routine, enabled] { return routine("main", enabled); }) : kNoWebView;
  if (!s.ok()) return Status::Error(s.message());
  return shell::null_reply();
}

}  // namespace

// The commands that wait in run_webview are all registered as async; set_window_theme, which calls
// the host directly, is the one sync entry.
void register_shell_commands(shell::CommandTable& table) {
  table.add_async("grant_asset_scope", grant_asset_scope);
  table.add_async("grant_fs_scope", grant_fs_scope);
  table.add_async("open_path_in_explorer", open_path_in_explorer);
  table.add_async("set_main_window_drag_drop", set_main_window_drag_drop);
  table.add_sync("set_window_theme", set_window_theme);
  table.add_async("suppress_browser_accelerator_keys", suppress_browser_accelerator_keys);
  table.add_async("suppress_clipboard_read_prompt", suppress_clipboard_read_prompt);
}

}  // namespace quillmar::app
