#include "quillmar/keys/key_state.h"

#include "quillmar/keys/wipe.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {

MasterKeyBytesCache::Map::~Map() {
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    wipe_string(node.key());
    wipe_string(node.mapped().key_hex);
    wipe_vector(node.mapped().key_bytes);
  }
}

NotebookKeyIndex::Map::~Map() {
  for (auto& [id, entry] : entries) wipe_string(entry.key_hex);
}

NotebookKeyPins::Pins::Pins() { os::random_bytes(pin_key.data(), pin_key.size()); }
NotebookKeyPins::Pins::~Pins() { wipe_array(pin_key); }

PendingRecoveryDisplay::Item::Item(Item&& o) noexcept
    : display(std::move(o.display)),
      window_label(std::move(o.window_label)),
      notebook_id(std::move(o.notebook_id)),
      created_mono_nanos(o.created_mono_nanos),
      seq(o.seq) {
  wipe_string(o.display);
}
PendingRecoveryDisplay::Item& PendingRecoveryDisplay::Item::operator=(Item&& o) noexcept {
  if (this != &o) {
    wipe_string(display);
    display = std::move(o.display);
    wipe_string(o.display);
    window_label = std::move(o.window_label);
    notebook_id = std::move(o.notebook_id);
    created_mono_nanos = o.created_mono_nanos;
    seq = o.seq;
  }
  return *this;
}
PendingRecoveryDisplay::Item::~Item() { wipe_string(display); }

}  // namespace quillmar::keys
