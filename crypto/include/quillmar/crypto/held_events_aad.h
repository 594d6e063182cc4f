#pragma once
// The associated data that binds a sealed record of held drive events to its notebook:
// the fixed held-events label (kHeldEventsLabel, 31 bytes ending in NUL) followed by the
// notebook id's UTF-8 bytes. The drive seals with it and the note-data decryption opens
// with it, so a record sealed for one notebook never opens for another.
// Thread safety: a pure function.
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"

namespace quillmar::crypto {

Bytes held_events_aad(std::string_view notebook_id);

}  // namespace quillmar::crypto
