#include "quillmar/keys/pin_hash.h"

#include <algorithm>

#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::keys {
namespace {

constexpr Argon2Params kPinArgon2{8192, 3, 1};

// Serialises the read-create-save of the salt across every caller in the process.
Mutex& salt_mutex() {
  static Mutex m;
  return m;
}

std::optional<PinSalt> usable_salt(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto bytes = crypto::decode_hex(value->get_ref<const std::string&>());
  if (!bytes.ok() || bytes->size() != PinSalt().size()) return std::nullopt;
  PinSalt salt;
  std::copy(bytes->begin(), bytes->end(), salt.begin());
  return salt;
}

}  // namespace

Result<PinSalt> pin_salt(shell::AppHandle& app) {
  // The store service opens a file by name without failing: a missing or unreadable file
  // reads as empty, so "pin-salt store open error" cannot arise here.
  auto store = app.stores().open(kPinSaltStore);
  MutexLock l(salt_mutex());
  std::optional<Json> old = store->get("pinSalt");
  if (auto salt = usable_salt(old)) return *salt;
  PinSalt fresh;
  os::random_bytes(fresh.data(), fresh.size());
  store->set("pinSalt", crypto::encode_hex(fresh));
  if (Status saved = store->save(); !saved.ok()) {
    if (old)
      store->set("pinSalt", std::move(*old));
    else
      store->erase("pinSalt");
    return Status::Error("pin-salt store save error: " + saved.message());
  }
  return fresh;
}

Result<std::string> hash_pin(shell::AppHandle& app, const crypto::SecretBytes& pin) {
  QM_ASSIGN_OR_RETURN(PinSalt salt, pin_salt(app));
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes out, crypto::argon2id_derive_key(pin, salt, kPinArgon2));
  return crypto::encode_hex(out);
}

Result<bool> verify_pin(shell::AppHandle& app, const crypto::SecretBytes& pin, const std::string& stored_hash) {
  QM_ASSIGN_OR_RETURN(std::string computed, hash_pin(app, pin));
  return crypto::constant_time_equal(crypto::as_bytes(computed), crypto::as_bytes(stored_hash));
}

}  // namespace quillmar::keys
