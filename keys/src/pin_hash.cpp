#include "quillmar/keys/pin_hash.h"

#include <algorithm>
#include <mutex>

#include "crypto_adapter.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {
namespace {

constexpr Argon2Params kPinArgon2{8192, 3, 1};

// Serialises the read-create-save of the salt across every caller in the process.
std::mutex& salt_mutex() {
  static std::mutex m;
  return m;
}

std::optional<PinSalt> usable_salt(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto bytes = cipher::decode_hex(value->get_ref<const std::string&>());
  if (!bytes.ok() || bytes->size() != PinSalt().size()) return std::nullopt;
  PinSalt salt;
  std::copy(bytes->data(), bytes->data() + salt.size(), salt.begin());
  return salt;
}

}  // namespace

Result<PinSalt> pin_salt(shell::AppHandle& app) {
  // The store service opens a file by name without failing: a missing or unreadable file
  // reads as empty, so "pin-salt store open error" cannot arise here.
  auto store = app.stores().open(kPinSaltStore);
  std::lock_guard l(salt_mutex());
  std::optional<Json> old = store->get("pinSalt");
  if (auto salt = usable_salt(old)) return *salt;
  PinSalt fresh;
  os::random_bytes(fresh.data(), fresh.size());
  store->set("pinSalt", cipher::encode_hex(fresh.data(), fresh.size()));
  if (Status saved = store->save(); !saved.ok()) {
    if (old) store->set("pinSalt", std::move(*old));
    else store->erase("pinSalt");
    return Status::Error("pin-salt store save error: " + saved.message());
  }
  return fresh;
}

Result<std::string> hash_pin(shell::AppHandle& app, const SecretText& pin) {
  QM_ASSIGN_OR_RETURN(PinSalt salt, pin_salt(app));
  SecretBytes salt_bytes(std::vector<std::uint8_t>(salt.begin(), salt.end()));
  QM_ASSIGN_OR_RETURN(SecretBytes out, cipher::argon2id(pin.str(), salt_bytes, kPinArgon2));
  return cipher::encode_hex(out.data(), out.size());
}

Result<bool> verify_pin(shell::AppHandle& app, const SecretText& pin, const std::string& stored_hash) {
  QM_ASSIGN_OR_RETURN(std::string computed, hash_pin(app, pin));
  return cipher::equal_constant_time(computed, stored_hash);
}

}  // namespace quillmar::keys
