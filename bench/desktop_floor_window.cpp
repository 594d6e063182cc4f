// The floor of the desktop's first painted frame: the same desktop module, one bare window
// loading the same built page through the same page scheme and page policy, and nothing
// of the application behind it (no state, no command table, no notebooks; every command
// the page sends is refused). Once the page has loaded it waits in the page for two
// animation frames, prints "painted" on standard output and closes the window, as
// quillmar_desktop_first_frame does; bench/run_startup_bench.sh times both.
// Usage: quillmar_desktop_floor_window --data-dir DIR
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop.h"
#include "quillmar/config/app_config.h"
#include "quillmar/gtk/gtk_host.h"

int main(int argc, char** argv) {
  using namespace quillmar;
  if (argc != 3 || std::string(argv[1]) != "--data-dir") {
    fmt::print(stderr, "usage: {} --data-dir DIR\n", argv[0]);
    return 2;
  }
  const std::string policy = config::content_security_policy(
      {std::string(gtk::GtkHost::kFileScheme), "", std::string(gtk::GtkHost::kVaultScheme)});
  gtk::GtkHostOptions ho;
  // An identifier of its own, so that it never hands over to a running program.
  ho.app_id = "org.quillmar.bench.floor" + std::to_string(::getpid());
  ho.data_dir = argv[2];
  ho.app_name = "Quillmar";
  ho.page_handler = [&policy](const std::string& path, const std::string&) { return app::page_answer(path, policy); };
  auto loaded = gtk::load_desktop_host(std::move(ho));
  if (!loaded.ok()) {
    fmt::print(stderr, "the desktop host could not be loaded: {}\n", loaded.status().message());
    return 2;
  }
  gtk::DesktopHost& desktop = **loaded;
  bool seen = false;
  gtk::GtkCallbacks cb;
  cb.setup = [&desktop] {
    shell::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.width = 1280;
    main.height = 800;
    return desktop.host().create_window(main);
  };
  cb.on_command = [](shell::CommandMessage m) {
    if (m.respond) m.respond(false, "the floor window answers no command");
  };
  cb.on_page_load_finished = [&desktop, &seen](const std::string& label) {
    if (label != "main" || seen) return;
    seen = true;
    desktop.evaluate("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                     [&desktop](Result<std::string> r) {
                       fmt::print("{}\n", r.ok() ? "painted" : r.status().message());
                       std::fflush(stdout);
                       (void)desktop.host().close_window("main");
                     });
  };
  return desktop.run(cb);
}
