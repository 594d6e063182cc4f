#pragma once
// The desktop start-up, for the program and for programs that watch a desktop run (the
// desktop test's driver): an observer is told when a window's page has finished loading
// and when a second launch handed over, and may use the host and the application handle.
// Thread safety: everything here runs on the event-loop thread.

#include <functional>
#include <memory>
#include <string>

#include "quillmar/app/app.h"
#include "quillmar/gtk/desktop_host.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::app {

class DesktopObserver {
 public:
  virtual ~DesktopObserver() = default;
  virtual void page_loaded(const std::string& label) = 0;
  virtual void second_instance() = 0;
};

// Makes the observer once the host and the application handle exist; may answer none.
using DesktopObserverFactory =
    std::function<std::unique_ptr<DesktopObserver>(gtk::DesktopHost& host, shell::AppHandle& app)>;

// Runs the desktop program until its last window closes; the exit code.
int run_desktop(const Options& options, const DesktopObserverFactory& observe);

// The answer of the program's page scheme for `path`: the built asset under `policy`, or 404.
gtk::SchemeResponse page_answer(const std::string& path, const std::string& policy);

}  // namespace quillmar::app
