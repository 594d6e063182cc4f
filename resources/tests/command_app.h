#pragma once
// For the encryption and reading command tests: their commands behind the shared command
// host, with the key states (filled directly through add_key) and the root index.
#include <string>

#include "quillmar/crypto/hex.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/testsupport/command_host.h"

namespace quillmar::resources::testing {

class CommandApp : public quillmar::testing::CommandHost {
 public:
  explicit CommandApp(void (*register_commands)(shell::CommandTable&))
      : CommandHost(
            [](shell::StateRegistry& s) {
              s.manage(std::make_shared<keys::MasterKeyBytesCache>());
              s.manage(std::make_shared<keys::NotebookKeyIndex>());
              s.manage(std::make_shared<folders::NotebookRootIndex>());
            },
            register_commands) {}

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
  folders::NotebookRootIndex& roots() { return states.get<folders::NotebookRootIndex>(); }
  std::size_t cached_count() { return cache().state.lock_ignoring_poison()->entries.size(); }
};

}  // namespace quillmar::resources::testing
