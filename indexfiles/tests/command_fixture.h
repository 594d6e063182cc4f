/*
 * Lets a test send a command by name with JSON arguments and get the reply back as one string. The
 * constructor registers the lock and log states, then builds the handle over them, then the
 * dispatcher over the handle and the filled command table. The reply callback completes a future,
 * so a test can wait at once or keep several calls in flight.
 */
#pragma once
// The index-file commands behind the real dispatcher, runtime and headless host, with
// this folder's managed state and a temporary application data folder.
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "quillmar/headless/headless_host.h"
#include "quillmar/indexfiles/commands.h"
#include "quillmar/indexfiles/index_locks.h"
#include "quillmar/shell/command.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {

struct CommandFixture {
  quillmar::testing::TempDir data;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::Runtime runtime{4, 4};
  shell::StateRegistry states;
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;

  explicit CommandFixture(std::string data_dir = {}) {
    states.manage(std::make_shared<PinIndexLocks>());
    states.manage(std::make_shared<OrderIndexLocks>());
    states.manage(std::make_shared<MetaIndexLocks>());
    states.manage(std::make_shared<VaultPrefsLocks>());
    states.manage(std::make_shared<OpLogState>());
    app = std::make_unique<shell::AppHandle>(host, runtime, states, data_dir.empty() ? data.str() : data_dir);
    register_indexfiles_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
  }
  // Runs before the members are destroyed, so the dispatcher, table and states still exist during
  // shutdown.
  ~CommandFixture() { runtime.shutdown(); }

  // Starts one call; the future gives "ok:<json>" or "err:<text>".
  std::future<std::string> start(std::string name, Json args) {
    // Shared because a promise cannot be copied and must outlive this function until the reply
    // comes.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    shell::CommandMessage m;
    m.name = std::move(name);
    m.args = std::move(args);
    m.window = "main";
    m.respond = [promise](bool ok, const std::string& text) { promise->set_value((ok ? "ok:" : "err:") + text); };
    dispatcher->dispatch(std::move(m));
    return fut;
  }
  std::string call(std::string name, Json args = Json::object()) {
    return start(std::move(name), std::move(args)).get();
  }
};

}  // namespace quillmar::indexfiles
