#pragma once
// The application PIN's slow hash: Argon2id (8192 KiB, 3 passes, 1 lane, 32 bytes) over
// the PIN with one salt per installation, kept as hex under "pinSalt" in the store file
// "vault-settings.json". The salt is read, and created when missing or unusable, under one
// process-wide lock, so two first calls cannot create two salts; the hashing itself runs
// outside that lock. A salt that cannot be saved is taken back out of the store's memory,
// so no hash is ever made with a salt that is not on disk.
// Thread safety: any thread; the hash is slow (call it off the event loop where possible).
#include <array>
#include <cstdint>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::keys {

inline constexpr char kPinSaltStore[] = "vault-settings.json";

using PinSalt = std::array<std::uint8_t, 16>;
// The installation's salt, created and saved first when needed.
// "pin-salt store save error: {}".
Result<PinSalt> pin_salt(shell::AppHandle& app);

// 64 lower-case hex characters; the salt's errors or the Argon2 texts.
Result<std::string> hash_pin(shell::AppHandle& app, const crypto::SecretBytes& pin);
// Whether the PIN hashes to exactly `stored_hash` (compared without an early exit).
Result<bool> verify_pin(shell::AppHandle& app, const crypto::SecretBytes& pin, const std::string& stored_hash);

}  // namespace quillmar::keys
