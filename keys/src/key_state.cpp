#include "quillmar/keys/key_state.h"

#include "quillmar/platform/random.h"

namespace quillmar::keys {

NotebookKeyPins::NotebookKeyPins() { os::random_bytes(pin_key.data(), pin_key.size()); }

}  // namespace quillmar::keys
