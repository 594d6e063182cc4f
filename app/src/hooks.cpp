#include "hooks.h"

#include <fmt/core.h>

#include <cstdlib>
#include <vector>

#include "quillmar/app/webview_state.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/drive_slot.h"
#include "quillmar/keys/commands.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/paths.h"
#include "quillmar/resources/drag_server.h"

namespace quillmar::app {

ShellServices& shell_services() {
  static ShellServices services;
  return services;
}

namespace {

// Call points of the close paths owned by other folders. Each runs with no key lock
// held, so that it may take the key, pool and drive locks itself.

// The NoteDbPool close path: every lease held by the window ends and its database
// entries close.
void run_close_notebook_pools(shell::AppHandle& app, const std::string& label) {
  db::NoteDbPool* pool = app.states().has<db::NoteDbPool>() ? &app.state<db::NoteDbPool>() : nullptr;
  db::close_notebook_pools(
      pool, app.runtime(),
      [&app](const std::string& event, const std::string& payload) { app.emit_all(event, payload); }, label);
}

// A drive mount in progress is marked abandoned, so that it stops when it completes.
void abandon_pending_drive_mount(shell::AppHandle& app) {
  if (!app.states().has<drive::DriveSlotCell>()) return;
  drive::abandon_pending_mount(*app.state<drive::DriveSlotCell>().slot.lock_ignoring_poison());
}

// The spool root is prepared (swept under the owner lock) and the drag-out server starts;
// it stops when the managed state goes at the end of the run.
void run_init_spool_root(shell::AppHandle&) { keys::init_spool_root(); }
void spawn_drag_http_server(shell::AppHandle& app) {
  resources::spawn_drag_http_server(app.state<resources::DragFileStoreHandle>());
}

// A poisoned key registry leaves keys that can no longer be wiped consistently: the
// program stops rather than go on with them, after one line naming the registry.
void stop_on_poisoned_keys(const char* hook, const Status& keys_wiped) {
  if (keys_wiped.ok()) return;
  fmt::print(stderr, "[{}] {}\n", hook, keys_wiped.message());
  std::abort();
}

}  // namespace

Status setup_app(shell::AppHandle& app) {
  struct Known {
    const char* label;
    std::string (*resolve)();
  };
  const Known known[] = {{"home", os::home_dir},
                         {"document", os::documents_dir},
                         {"desktop", os::desktop_dir},
                         {"download", os::downloads_dir},
                         {"temp", os::temp_dir}};
  for (const auto& k : known) {
    std::string dir = k.resolve();
    if (dir.empty()) {
      fmt::print(stderr, "[fs_scope] resolve {} dir failed: unknown folder\n", k.label);
      continue;
    }
    if (Status s = shell_services().fs_scope.allow_directory(dir); !s.ok()) {
      fmt::print(stderr, "[fs_scope] allow_directory failed for {} ({}): {}\n", k.label, dir, s.message());
    }
  }
  // The folders of the data folder the pages keep themselves: tags an older release kept as
  // declined (removed at start and by the storage tools), and the unreadable vault
  // preference files set aside by a reset.
  for (const char* own : {"decline_tags", "vault-prefs-quarantine"}) {
    const std::string dir = os::join(app.data_dir(), own);
    if (Status s = shell_services().fs_scope.allow_directory(dir); !s.ok())
      fmt::print(stderr, "[fs_scope] allow_directory failed for {}: {}\n", dir, s.message());
  }
  run_init_spool_root(app);
  spawn_drag_http_server(app);
  // A drive stopped for a removed key is stopped on the blocking pool.
  if (app.states().has<drive::DriveSlotCell>()) app.state<drive::DriveSlotCell>().stop_pool = &app.runtime();
  // A run that ended without unmounting may have left its drive dead on its folder.
  drive::clear_dead_drive_mounts();

  auto text_of = [&](const char* file, const char* key) -> std::string {
    auto v = app.stores().open(file)->get(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  const bool light = text_of("vault-settings.json", "appTheme") == "light";
  bool capture_protection = false;
  if (auto data = app.stores().open("gate.json")->get("data"); data && data->is_object()) {
    auto it = data->find("screenCaptureProtection");
    capture_protection = it != data->end() && it->is_boolean() && it->get<bool>();
  }
  const bool decorated = text_of("vault-settings.json", "sidebarLayout") != "collapsed";

  shell::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quillmar";
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.decorations = decorated;
  main.theme = light ? "light" : "dark";
  QM_TRY(app.host().create_window(main));
  (void)app.host().set_window_theme("main", main.theme);
  const WebViewRoutines& routines = shell_services().webview;
  if (routines.set_content_protection) (void)routines.set_content_protection("main", capture_protection);
  (void)app.host().focus_window("main");
  if (routines.set_allow_external_drop) (void)routines.set_allow_external_drop("main", true);
  return Status::Ok();
}

void on_page_load_handler(shell::AppHandle& app, const std::string& label) {
  if (label == "main") {
    // Every key and the whole master-key cache go, and the eviction cascade runs for all.
    stop_on_poisoned_keys("on_page_load", keys::on_main_page_load(app));
    abandon_pending_drive_mount(app);
  }
  run_close_notebook_pools(app, label);
}

void on_window_destroyed(shell::AppHandle& app, const std::string& label) {
  // A later window with the same label has a new web view that needs its settings again.
  for (auto* set :
       {&app.state<BrowserAcceleratorSuppressedState>().labels, &app.state<ClipboardPromptSuppressedState>().labels}) {
    if (auto g = set->lock(); g.ok()) (**g).erase(label);
  }
  // The keys this window alone held are released (the cascade runs for them).
  stop_on_poisoned_keys("on_window_event", keys::on_window_destroyed(app, label));
  run_close_notebook_pools(app, label);
  if (label == "main") {
    for (const auto& other : app.host().window_labels()) {
      if (other != "main") (void)app.host().close_window(other);
    }
  }
}

void on_second_instance(shell::AppHandle& app) {
  if (!app.host().has_window("main")) return;
  (void)app.host().show_window("main");
  (void)app.host().unminimize_window("main");
  (void)app.host().focus_window("main");
}

}  // namespace quillmar::app
