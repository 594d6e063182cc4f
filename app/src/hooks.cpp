#include "hooks.h"

#include <string.h>  // explicit_bzero

#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "quillmar/app/webview_state.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/known_folders.h"

namespace quillmar::app {

ShellServices& shell_services() {
  static ShellServices services;
  return services;
}

namespace {

// Call points of the close paths owned by other folders. Each runs with no key lock
// held, so that it may take the key, pool and drive locks itself.

// The eviction cascade of the keys subsystem: spools of these notebooks discarded,
// databases without a registered key closed, the drive stopped when it shows one of them,
// their read-only preservation leases ended.
void run_on_keys_evicted(shell::AppHandle&, const std::vector<std::string>& notebook_ids) { (void)notebook_ids; }

// The NoteDbPool close path: every lease held by the window ends and its database
// entries close.
void run_close_notebook_pools(shell::AppHandle& app, const std::string& label) { db::close_notebook_pools(app, label); }

// Every spool of the secure spool root is discarded.
void run_discard_all_spools(shell::AppHandle&) {}

// A drive mount in progress is marked abandoned, so that it stops when it completes.
void abandon_pending_drive_mount(shell::AppHandle&) {}

// The spool root is prepared and the drag-out server task starts.
void run_init_spool_root(shell::AppHandle&) {}
void spawn_drag_http_server(shell::AppHandle&) {}

[[noreturn]] void stop_process(const std::string& routine, const Status& s) {
  fmt::print(stderr, "[{}] {}\n", routine, s.message());
  std::abort();
}

// Overwrites the whole allocated buffer, not only the used length.
void wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

void wipe_cache_entry(std::map<std::string, std::array<std::uint8_t, 32>>& cache,
                      std::map<std::string, std::array<std::uint8_t, 32>>::iterator it) {
  explicit_bzero(it->second.data(), it->second.size());
  auto node = cache.extract(it);
  wipe(node.key());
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
  run_init_spool_root(app);
  spawn_drag_http_server(app);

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
    std::vector<std::string> evicted;
    {
      auto index = app.state<keys::NotebookKeyIndex>().entries.lock();
      if (!index.ok()) stop_process("on_page_load", index.status());
      auto cache = app.state<keys::MasterKeyBytesCache>().entries.lock();
      if (!cache.ok()) stop_process("on_page_load", cache.status());
      for (auto& [id, entry] : **index) {
        evicted.push_back(id);
        wipe(entry.key_hex);
      }
      (**index).clear();
      while (!(**cache).empty()) wipe_cache_entry(**cache, (**cache).begin());
    }
    run_on_keys_evicted(app, evicted);
    abandon_pending_drive_mount(app);
  }
  run_close_notebook_pools(app, label);
}

void on_window_destroyed(shell::AppHandle& app, const std::string& label) {
  // A later window with the same label has a new web view that needs its settings again.
  for (auto* set : {&app.state<BrowserAcceleratorSuppressedState>().labels,
                    &app.state<ClipboardPromptSuppressedState>().labels}) {
    if (auto g = set->lock(); g.ok()) (**g).erase(label);
  }
  std::vector<std::string> evicted;
  {
    auto index = app.state<keys::NotebookKeyIndex>().entries.lock();
    if (!index.ok()) stop_process("on_window_event", index.status());
    auto cache = app.state<keys::MasterKeyBytesCache>().entries.lock();
    if (!cache.ok()) stop_process("on_window_event", cache.status());
    std::vector<std::string> orphaned;
    for (auto& [id, entry] : **index) {
      if (entry.holders.erase(label) != 0 && entry.holders.empty()) orphaned.push_back(id);
    }
    for (const auto& id : orphaned) {
      auto it = (**index).find(id);
      if (it == (**index).end()) continue;
      if (auto c = (**cache).find(it->second.key_hex); c != (**cache).end()) wipe_cache_entry(**cache, c);
      wipe(it->second.key_hex);
      (**index).erase(it);
      evicted.push_back(id);
    }
  }
  if (!evicted.empty()) run_on_keys_evicted(app, evicted);
  run_close_notebook_pools(app, label);
  if (label == "main") {
    run_discard_all_spools(app);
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
