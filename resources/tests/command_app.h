#pragma once
// A command table of the resource commands behind the real dispatcher and runtime, over a
// headless host and key states filled directly, for the command tests of this folder.
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "quillmar/crypto/hex.h"
#include "quillmar/headless/headless_host.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources::testing {

struct CommandApp {
  explicit CommandApp(void (*register_commands)(shell::CommandTable&)) {
    states.manage(std::make_shared<keys::MasterKeyBytesCache>());
    states.manage(std::make_shared<keys::NotebookKeyIndex>());
    app = std::make_unique<shell::AppHandle>(host, runtime, states, dir.str());
    register_commands(table);
    dispatcher = std::make_unique<shell::Dispatcher>(*app, table);
  }
  ~CommandApp() { dispatcher->wait_idle(); }

  // Registers the key text for `id`, and its bytes in the byte cache when `cached`.
  void add_key(const std::string& id, const std::string& text, bool cached) {
    (**index().state.lock()).entries[id].key_hex = crypto::SecretBytes::from_text(text);
    auto map = cache().state.lock();
    if (cached && (**map).find(crypto::as_bytes(text)) == nullptr) {
      (**map).entries.push_back({crypto::SecretBytes::from_text(text), crypto::SecretBytes(*crypto::decode_hex(text))});
    }
  }
  keys::NotebookKeyIndex& index() { return states.get<keys::NotebookKeyIndex>(); }
  keys::MasterKeyBytesCache& cache() { return states.get<keys::MasterKeyBytesCache>(); }
  std::size_t cached_count() { return cache().state.lock_ignoring_poison()->entries.size(); }

  // The reply text, or "err:" and the error text.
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

  quillmar::testing::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  shell::StateRegistry states;
  shell::Runtime runtime{2, 2};
  std::unique_ptr<shell::AppHandle> app;
  shell::CommandTable table;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

}  // namespace quillmar::resources::testing
