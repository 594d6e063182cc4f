/*
 * Builds a byte string from a fixed label followed directly by the notebook id, with no separator,
 * so different ids give different bytes.
 */
#include "quillmar/crypto/held_events_aad.h"

#include "quillmar/crypto/format_constants.h"

namespace quillmar::crypto {

Bytes held_events_aad(std::string_view notebook_id) {
  Bytes aad;
  aad.reserve(kHeldEventsLabel.size() + notebook_id.size());
  const ByteView label = as_bytes(kHeldEventsLabel), id = as_bytes(notebook_id);
  aad.insert(aad.end(), label.begin(), label.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

}  // namespace quillmar::crypto
