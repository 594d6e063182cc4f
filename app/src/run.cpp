#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/core.h>

#include "quillmar/app/app.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/platform/known_folders.h"
#include "quillmar/platform/paths.h"
#include "quillmar/serve/serve_host.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::app {

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* flag) -> Result<std::string> {
      if (i + 1 >= args.size()) return Status::InvalidArgument(std::string(flag) + " needs a value");
      return args[++i];
    };
    if (a == "--headless") {
      o.mode = Options::Mode::kHeadless;
    } else if (a == "--serve") {
      o.mode = Options::Mode::kServe;
    } else if (a == "--data-dir") {
      QM_ASSIGN_OR_RETURN(o.data_dir, value("--data-dir"));
    } else if (a.rfind("--data-dir=", 0) == 0) {
      o.data_dir = a.substr(11);
    } else if (a == "--port") {
      QM_ASSIGN_OR_RETURN(std::string p, value("--port"));
      char* end = nullptr;
      long n = std::strtol(p.c_str(), &end, 10);
      if (end == p.c_str() || *end != '\0' || n < 0 || n > 65535) return Status::InvalidArgument("--port needs 0 to 65535");
      o.port = static_cast<int>(n);
    } else {
      return Status::InvalidArgument("unknown argument " + a);
    }
  }
  if (o.data_dir.empty()) {
    const char* env = std::getenv("QUILLMAR_DATA_DIR");
    o.data_dir = env != nullptr && *env != '\0' ? env : os::default_app_data_dir();
  }
  if (!os::is_absolute(o.data_dir)) {
    auto c = os::canonicalize_lenient(o.data_dir);
    if (!c.ok()) return Status::InvalidArgument("--data-dir: " + c.status().message());
    o.data_dir = *c;
  }
  return o;
}

namespace {

std::size_t task_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

int run_headless(const Options& options) {
  headless::HeadlessHost host(std::cin, std::cout);
  shell::Runtime runtime(task_threads(), 64);
  shell::StateRegistry states;
  register_managed_state(states);
  shell::AppHandle app(host, runtime, states, options.data_dir);
  shell::CommandTable table;
  register_commands(table);
  shell::Dispatcher dispatcher(app, table);
  headless::Callbacks cb;
  cb.on_command = [&](shell::CommandMessage m) { dispatcher.dispatch(std::move(m)); };
  cb.wait_idle = [&] { dispatcher.wait_idle(); };
  host.run(cb);
  runtime.shutdown();
  return 0;
}

}  // namespace

int run(const Options& options) {
  switch (options.mode) {
    case Options::Mode::kHeadless: return run_headless(options);
    case Options::Mode::kServe: return serve::run_serve({options.data_dir, options.port, {}, false}, register_managed_state, register_commands);
    case Options::Mode::kDesktop:
      fmt::print(stderr, "[run] this build has no window host yet; use --headless\n");
      return 2;
  }
  return 2;
}

}  // namespace quillmar::app
