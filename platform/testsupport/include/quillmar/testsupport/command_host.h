#pragma once
// For command tests: the commands a test registers, behind the real dispatcher, runtime and
// headless host, with the managed state the test puts in and a temporary application data
// folder. `call` answers the reply text, or "err:" and the error text.
// Thread safety: calls from any test thread; commands run on the runtime.
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "quillmar/headless/headless_host.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/app_handle.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/shell/state_registry.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::testing {

class CommandHost {
 public:
  CommandHost(const std::function<void(shell::StateRegistry&)>& manage,
              const std::function<void(shell::CommandTable&)>& register_commands) {
    manage(states);
    app = std::make_unique<shell::AppHandle>(host, runtime, states, dir.str());
    register_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
  }
  // Work a call left running finishes while the app, its state and the host are still here.
  ~CommandHost() {
    dispatcher.reset();
    runtime.shutdown();
  }
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  std::string call(const std::string& name, const Json& args) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell::CommandMessage m;
    m.name = name;
    m.args = args;
    m.window = "main";
    m.respond = [p](bool ok, const std::string& t) { p->set_value((ok ? "" : "err:") + t); };
    dispatcher->dispatch(std::move(m));
    return f.get();
  }

  TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::Runtime runtime{2, 4};
  shell::StateRegistry states;
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

}  // namespace quillmar::testing
