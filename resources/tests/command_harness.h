/*
 * Builds a command host from two callbacks, one registering the shared states and one registering
 * the note cache and drag commands, and hands tests references to the registered drag handle and
 * key index so they can inspect or prepare them directly.
 */
#pragma once
// For the cache and drag tests: their commands with the key and drag states.
#include "quillmar/keys/key_state.h"
#include "quillmar/resources/drag_server.h"
#include "quillmar/resources/note_cache.h"
#include "quillmar/resources/resource_state.h"
#include "quillmar/testsupport/command_host.h"

namespace quillmar::resources::testing {

class CommandHarness final : public quillmar::testing::CommandHost {
 public:
  CommandHarness()
      : CommandHost(
            [](shell::StateRegistry& s) {
              s.manage(std::make_shared<keys::NotebookKeyIndex>());
              s.manage(std::make_shared<keys::MasterKeyBytesCache>());
              // Registering the handle starts no server; a test that needs one passes drag() to
              // spawn_drag_http_server.
              s.manage(std::make_shared<DragFileStoreHandle>());
            },
            [](shell::CommandTable& t) {
              register_note_cache_commands(t);
              register_drag_commands(t);
            }) {}

  DragFileStoreHandle& drag() { return states.get<DragFileStoreHandle>(); }
  keys::NotebookKeyIndex& key_index() { return states.get<keys::NotebookKeyIndex>(); }
};

}  // namespace quillmar::resources::testing
