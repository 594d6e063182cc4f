// The desktop test's driver: the desktop start-up of the program with an observer that,
// once the main page has loaded, launches the real program a second time (it must hand over
// to this one and exit), seeds one key, calls commands from the page through the bridge,
// loads one encrypted picture through the vault scheme, saves a snapshot, reloads the page
// and records whether the reload wiped the keys; then asks the window to close, as the
// user's close button does, and closes it. Results go to <dir>/selftest.json, the snapshot to <dir>/main-window.png.
// Usage: quillmar_desktop_selftest <dir> <program> [program options...]
#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"

namespace quillmar::app {
namespace {

// A 4 x 3 PNG picture, every pixel pure red.
constexpr std::uint8_t kRedPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0x3b, 0x96, 0x39, 0x91, 0x00, 0x00, 0x00, 0x10, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x47, 0x0c, 0x38, 0x39, 0x00, 0xf5, 0x31, 0x0b, 0xf5,
    0x35, 0x7b, 0xfb, 0x82, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class SelfTest final : public DesktopObserver {
 public:
  SelfTest(gtk::DesktopHost& host, shell::AppHandle& app, std::string dir, std::string program)
      : host_(host), app_(app), dir_(std::move(dir)), program_(std::move(program)) {}

  void page_loaded(const std::string& label) override {
    if (label != "main") return;
    if (++loads_ == 1) return second_launch();
    if (loads_ == 2) second_load();
  }
  void second_instance() override { ++second_instances_; }

 private:
  // Starts the real program with the same data folder: it must hand over and exit.
  void second_launch() {
    std::thread([this, args = std::vector<std::string>{program_, "--data-dir", app_.data_dir()}] {
      const int code = quillmar::testing::run_program(args);
      host_.host().run_on_main([this, code] {
        report_["second_launch_exit"] = code;
        report_["second_instance_calls"] = second_instances_;
        report_["windows_after_second_launch"] = host_.host().window_labels().size();
        first_load();
      });
    }).detach();
  }

  void first_load() {
    {
      auto index = app_.state<keys::NotebookKeyIndex>().state.lock();
      auto cache = app_.state<keys::MasterKeyBytesCache>().state.lock();
      if (index.ok() && cache.ok()) {
        const std::string hex(64, 'a');
        (*index)->entries["selftest"] = keys::NotebookKeyIndex::Entry{crypto::SecretBytes::from_text(hex), {"main"}};
        (*cache)->entries.push_back(
            {crypto::SecretBytes::from_text(hex), crypto::SecretBytes(crypto::Bytes(32, 0x11))});
      }
    }
    // The picture, sealed under the seeded key in a note of a registered notebook.
    const std::string root = os::join(dir_, "vault-nb");
    const std::string picture = os::join(root, "shard_0001/note1/._data/re/red.png");
    Status seeded = os::create_dirs(os::parent_of(picture));
    if (seeded.ok()) {
      seeded = crypto::write_chunk_file_from_bytes(kRedPng, picture, crypto::SecretBytes(crypto::Bytes(32, 0x11)),
                                                   "image/png", "");
    }
    if (seeded.ok())
      seeded = folders::register_notebook_root(app_.state<folders::NotebookRootIndex>(), "selftest", root);
    report_["vault_seed"] = seeded.ok() ? "ok" : seeded.message();
    // A file the page reads through the file-system service (the data folder lies in the
    // temporary folder, which start-up grants).
    const std::string readable = os::join(app_.data_dir(), "page-read.txt");
    (void)os::atomic_write_file(readable, "read through the service");
    const std::string body = "const readable = " + json::dump(readable) + ";" + kBody;
    host_.evaluate("main", body, [this](Result<std::string> r) { page_done(std::move(r)); });
  }

  static constexpr const char* kBody = R"JS(
      const q = window.__QUILLMAR__;
      const out = { title: document.title, bridge: typeof q };
      const attempt = async (key, cmd, args) => {
        try { out[key] = { ok: await q.invoke(cmd, args) }; } catch (e) { out[key] = { err: String(e) }; }
      };
      await attempt("initial_theme", "plugin:window|theme");
      await attempt("set_theme", "set_window_theme", { theme: "light" });
      await attempt("theme_after", "plugin:window|theme");
      await attempt("bad_args", "set_window_theme", { theme: 1 });
      await attempt("unknown", "nope", {});
      await attempt("suppress", "suppress_browser_accelerator_keys", {});
      await attempt("refused", "plugin:window|set_size", {});
      await attempt("labels", "plugin:window|get_all_windows", {});
      await attempt("minimized", "plugin:window|is_minimized", {});
      await attempt("maximized", "plugin:window|is_maximized", {});
      await attempt("drag_drop", "set_main_window_drag_drop", { enabled: false });
      await attempt("store_set", "plugin:store|set", { path: "vault-settings.json", key: "panelWidths", value: [1, 2] });
      await attempt("store_save", "plugin:store|save", { path: "vault-settings.json" });
      await attempt("store_get", "plugin:store|get", { path: "vault-settings.json", key: "appTheme" });
      await attempt("store_escape", "plugin:store|get", { path: "../gate.json", key: "data" });
      out.vault_image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
        img.onerror = () => resolve({ error: "not loaded" });
        img.src = "vault://localhost/resource?res=red.png&k=selftest&n=shard_0001%2Fnote1";
      });
      await attempt("fs_read", "plugin:fs|read_text_file", { path: readable });
      await attempt("fs_outside", "plugin:fs|read_text_file", { path: "/proc/self/status" });
      // A page event comes back as its payload alone.
      const heard = new Promise((resolve) => q.listen("selftest-ping", resolve));
      await attempt("emit", "plugin:event|emit", { event: "selftest-ping", payload: { n: 1 } });
      out.heard = await heard;
      return out;
    )JS";

  // Last, since the interface answers the main window's close request by leaving the
  // application: a page that listens is asked instead of losing its window.
  static constexpr const char* kCloseBody = R"JS(
      const q = window.__QUILLMAR__;
      const out = {};
      const asked = new Promise((resolve) => q.listen("window:close-requested", () => resolve("asked")));
      await q.invoke("plugin:event|listen", { event: "window:close-requested" });
      try { out.close = { ok: await q.invoke("plugin:window|close", {}) }; } catch (e) { out.close = { err: String(e) }; }
      out.close_requested = await asked;
      return out;
    )JS";

  void page_done(Result<std::string> r) {
    auto page = r.ok() ? json::parse(*r) : Result<Json>(r.status());
    report_["page"] = page.ok() ? *page : Json(page.status().message());
    {
      auto index = app_.state<keys::NotebookKeyIndex>().state.lock();
      report_["keys_before_reload"] = index.ok() ? (*index)->entries.size() : 0;
    }
    host_.snapshot_png("main", os::join(dir_, "main-window.png"), [this](Status s) {
      report_["snapshot"] = s.ok() ? "ok" : s.message();
      (void)host_.reload("main");
    });
  }

  void second_load() {
    {
      auto index = app_.state<keys::NotebookKeyIndex>().state.lock();
      auto cache = app_.state<keys::MasterKeyBytesCache>().state.lock();
      report_["keys_after_reload"] = index.ok() ? (*index)->entries.size() : 99;
      report_["cache_after_reload"] = cache.ok() ? (*cache)->entries.size() : 99;
    }
    host_.evaluate("main", kCloseBody, [this](Result<std::string> r) {
      auto close = r.ok() ? json::parse(*r) : Result<Json>(r.status());
      report_["close_check"] = close.ok() ? *close : Json(close.status().message());
      report_["main_after_close_request"] = host_.host().has_window("main");
      if (Status s = os::atomic_write_file(os::join(dir_, "selftest.json"), json::dump(report_)); !s.ok()) {
        fmt::print(stderr, "[selftest] {}\n", s.message());
      }
      (void)host_.host().close_window("main");
    });
  }

  gtk::DesktopHost& host_;
  shell::AppHandle& app_;
  std::string dir_;
  std::string program_;
  int loads_ = 0;
  int second_instances_ = 0;
  Json report_ = Json::object();
};

}  // namespace
}  // namespace quillmar::app

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} <dir> <program> [program options...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], program = argv[2];
  auto options = quillmar::app::parse_options(std::vector<std::string>(argv + 3, argv + argc));
  if (!options.ok()) {
    fmt::print(stderr, "{}\n", options.status().message());
    return 2;
  }
  return quillmar::app::run_desktop(*options, [&](quillmar::gtk::DesktopHost& host, quillmar::shell::AppHandle& app) {
    return std::make_unique<quillmar::app::SelfTest>(host, app, dir, program);
  });
}
