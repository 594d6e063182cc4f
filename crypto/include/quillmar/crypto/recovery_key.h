#pragma once
// The display text of a 32-byte recovery key: 64 upper-case hexadecimal digits in 8
// groups of 8 joined by "-" (71 characters), and its parser, which a person's retyping
// must survive. Thread safety: pure functions.

#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

// XXXXXXXX-XXXXXXXX-... (8 groups), in a buffer wiped when released. The caller passes
// 32 bytes.
SecretBytes format_recovery_key_display(ByteView key);

// Skips every space and "-", accepts either case, decodes the rest pairwise. Any other
// character (tabs, line breaks, look-alikes) or an odd digit count is "hex decode error";
// the partial output is wiped. The byte count is not checked: the callers check 32.
Result<SecretBytes> parse_recovery_key_display(std::string_view text);

}  // namespace quillmar::crypto
