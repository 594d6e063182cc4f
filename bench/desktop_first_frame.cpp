// The desktop start-up of the program with an observer that, once the main page has
// loaded, waits in the page for two animation frames (the second one starts only after
// the first has been painted), prints "painted" on standard output and closes the window.
// bench/run_startup_bench.sh times it from its start to that line.
// Usage: quillmar_desktop_first_frame [program options...]
#include <fmt/core.h>

#include <cstdio>

#include "desktop.h"

namespace quillmar::app {
namespace {

class FirstFrame final : public DesktopObserver {
 public:
  explicit FirstFrame(gtk::DesktopHost& host) : host_(host) {}

  void page_loaded(const std::string& label) override {
    if (label != "main" || seen_) return;
    seen_ = true;
    host_.evaluate("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                   [this](Result<std::string> r) {
                     fmt::print("{}\n", r.ok() ? "painted" : r.status().message());
                     std::fflush(stdout);
                     (void)host_.host().close_window("main");
                   });
  }
  void second_instance() override {}

 private:
  gtk::DesktopHost& host_;
  bool seen_ = false;
};

}  // namespace
}  // namespace quillmar::app

int main(int argc, char** argv) {
  auto options = quillmar::app::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    fmt::print(stderr, "{}\n", options.status().message());
    return 2;
  }
  return quillmar::app::run_desktop(*options, [](quillmar::gtk::DesktopHost& host, quillmar::shell::AppHandle&) {
    return std::make_unique<quillmar::app::FirstFrame>(host);
  });
}
