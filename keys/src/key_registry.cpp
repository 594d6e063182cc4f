#include "quillmar/keys/key_registry.h"

#include <algorithm>

#include "crypto_adapter.h"
#include "lock_helpers.h"
#include "quillmar/keys/eviction.h"

namespace quillmar::keys {
namespace {

std::array<std::uint8_t, 32> compute_key_pin(const NotebookKeyPins::Pins& pins, const SecretBytes& key) {
  SecretBytes msg(cipher::kKeyPinLabel.size() + key.size());
  std::copy(cipher::kKeyPinLabel.begin(), cipher::kKeyPinLabel.end(), msg.data());
  std::copy(key.data(), key.data() + key.size(), msg.data() + cipher::kKeyPinLabel.size());
  std::array<std::uint8_t, 32> pin{};
  cipher::hmac_sha256(pins.pin_key.data(), pins.pin_key.size(), msg.data(), msg.size(), pin.data());
  return pin;
}

bool pins_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  return cipher::equal_constant_time(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                     std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Inserts the cache entry unless the key hex already has one.
void fill_cache(MasterKeyBytesCache::Map& cache, const std::string& key_hex, const SecretBytes& key) {
  if (cache.entries.count(key_hex) != 0) return;
  MasterKeyBytesCache::Entry e;
  e.key_hex = key_hex;
  e.key_bytes.assign(key.data(), key.data() + key.size());
  cache.entries.emplace(key_hex, std::move(e));
}

void remove_cache_entry(MasterKeyBytesCache::Map& cache, const std::string& key_hex) {
  auto it = cache.entries.find(key_hex);
  if (it == cache.entries.end()) return;
  auto node = cache.entries.extract(it);
  wipe_string(node.key());
  wipe_string(node.mapped().key_hex);
  wipe_vector(node.mapped().key_bytes);
}

// Removes the index entry and its cache entry, wiping both.
void evict_locked(NotebookKeyIndex::Map& index, MasterKeyBytesCache::Map& cache,
                  std::map<std::string, NotebookKeyIndex::Entry>::iterator it) {
  remove_cache_entry(cache, it->second.key_hex);
  wipe_string(it->second.key_hex);
  index.entries.erase(it);
}

}  // namespace

Status register_notebook_key(KeyState keys, const std::string& notebook_id, const std::string& key_hex,
                             const std::string& window) {
  auto [index, cache, pins] = lock_all_or_throw(keys.index.state, keys.cache.state, keys.pins.state);

  auto decoded = cipher::decode_hex(key_hex);
  if (!decoded.ok()) return Status::Error("invalid_key_format");
  const SecretBytes& key = *decoded;

  auto pin = compute_key_pin(*pins, key);
  auto recorded = pins->pins.find(notebook_id);
  bool had_pin = recorded != pins->pins.end();
  if (had_pin && !pins_equal(recorded->second, pin)) return Status::Error("notebook_key_mismatch");

  auto existing = index->entries.find(notebook_id);
  if (existing != index->entries.end() && !existing->second.key_hex.empty()) {
    if (!cipher::equal_constant_time(existing->second.key_hex, key_hex)) return Status::Error("notebook_key_mismatch");
    existing->second.holders.insert(window);
    fill_cache(*cache, existing->second.key_hex, key);
    return Status::Ok();
  }
  if (!had_pin && pins->pins.size() >= NotebookKeyPins::kMaxPins) return Status::Error("notebook_key_pin_limit");

  auto& entry = index->entries[notebook_id];
  wipe_string(entry.key_hex);
  entry.key_hex = key_hex;
  entry.holders.insert(window);
  fill_cache(*cache, key_hex, key);
  if (!had_pin) pins->pins.emplace(notebook_id, pin);
  return Status::Ok();
}

Status register_created_key(KeyState keys, const std::string& notebook_id, const SecretBytes& key,
                            const std::string& window) {
  SecretText key_hex(cipher::encode_hex(key.data(), key.size()));
  auto [index, cache, pins] = lock_all_or_throw(keys.index.state, keys.cache.state, keys.pins.state);
  if (index->entries.count(notebook_id) != 0 || pins->pins.count(notebook_id) != 0) {
    return Status::Error("notebook_key_already_registered");
  }
  if (pins->pins.size() >= NotebookKeyPins::kMaxPins) return Status::Error("notebook_key_pin_limit");
  pins->pins.emplace(notebook_id, compute_key_pin(*pins, key));
  auto& entry = index->entries[notebook_id];
  entry.key_hex = key_hex.str();
  entry.holders = {window};
  fill_cache(*cache, key_hex.str(), key);
  return Status::Ok();
}

Status attach_window_key(NotebookKeyIndex& index, const std::string& notebook_id, const std::string& window) {
  auto g = lock_or_throw(index.state);
  auto it = g->entries.find(notebook_id);
  if (it == g->entries.end()) return Status::Error("鍵未登録（メイン未解錠）: フェイルクローズ");
  it->second.holders.insert(window);
  return Status::Ok();
}

void detach_window_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                       const std::string& notebook_id, const std::string& window) {
  bool evicted = false;
  {
    auto [ig, cg] = lock_both_or_throw(index.state, cache.state);
    auto it = ig->entries.find(notebook_id);
    if (it != ig->entries.end()) {
      it->second.holders.erase(window);
      if (it->second.holders.empty()) {
        evict_locked(*ig, *cg, it);
        evicted = true;
      }
    }
  }
  if (evicted) {
    mark_preserve_sessions_of_notebook(notebook_id);
    on_keys_evicted(targets, index, std::vector<std::string>{notebook_id});
  }
}

bool revoke_notebook_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                         const std::string& notebook_id) {
  bool removed = false;
  {
    auto [ig, cg] = lock_both_or_throw(index.state, cache.state);
    auto it = ig->entries.find(notebook_id);
    if (it != ig->entries.end()) {
      evict_locked(*ig, *cg, it);
      removed = true;
    }
  }
  if (removed) on_keys_evicted(targets, index, std::vector<std::string>{notebook_id});
  return removed;
}

std::vector<std::string> release_window_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                                             const std::string& window) {
  std::vector<std::string> evicted;
  auto [ig, cg] = lock_both_or_throw(index.state, cache.state);
  for (auto it = ig->entries.begin(); it != ig->entries.end();) {
    auto next = std::next(it);
    if (it->second.holders.erase(window) != 0 && it->second.holders.empty()) {
      evicted.push_back(it->first);
      evict_locked(*ig, *cg, it);
    }
    it = next;
  }
  return evicted;
}

Result<std::vector<KeyHolders>> list_key_holders(NotebookKeyIndex& index, const std::string& window) {
  if (window != "main") return Status::Error("notebook_key_holders: main only");
  std::vector<KeyHolders> out;
  {
    auto g = lock_or_throw(index.state);
    for (const auto& [id, entry] : g->entries) {
      out.push_back({id, std::vector<std::string>(entry.holders.begin(), entry.holders.end())});
    }
  }
  // std::map and std::set already order by bytes; the sort keeps that a stated property.
  std::sort(out.begin(), out.end(), [](const KeyHolders& a, const KeyHolders& b) { return a.notebook_id < b.notebook_id; });
  return out;
}

Status drop_master_key_bytes(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                             const std::optional<std::string>& notebook_id) {
  auto hex = notebook_key_hex(index, notebook_id);
  if (!hex) return Status::Error("notebook_key_unresolved");
  auto cg = lock_or_throw(cache.state);
  remove_cache_entry(*cg, hex->str());
  return Status::Ok();
}

std::optional<SecretText> notebook_key_hex(NotebookKeyIndex& index, const std::optional<std::string>& notebook_id) {
  if (!notebook_id) return std::nullopt;
  auto g = lock_or_throw(index.state);
  auto it = g->entries.find(*notebook_id);
  if (it == g->entries.end() || it->second.key_hex.empty()) return std::nullopt;
  return SecretText(it->second.key_hex);
}

bool notebook_key_registered(NotebookKeyIndex& index, const std::string& notebook_id) {
  auto g = index.state.lock();
  if (!g.ok()) return false;
  return (*g)->entries.count(notebook_id) != 0;
}

Result<SecretBytes> master_key_bytes(MasterKeyBytesCache& cache, const std::string& key_hex) {
  {
    auto g = lock_or_throw(cache.state);
    auto it = g->entries.find(key_hex);
    if (it != g->entries.end()) return SecretBytes(it->second.key_bytes);
  }
  auto decoded = cipher::decode_hex(key_hex);
  if (!decoded.ok()) return Status::Error("invalid_master_key_format");
  return decoded;
}

std::size_t clear_master_key_cache(MasterKeyBytesCache& cache) {
  auto g = lock_or_throw(cache.state);
  std::size_t n = g->entries.size();
  while (!g->entries.empty()) remove_cache_entry(*g, g->entries.begin()->first);
  return n;
}

void wipe_all_notebook_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache) {
  auto [ig, cg] = lock_both_or_throw(index.state, cache.state);
  for (auto& [id, entry] : ig->entries) wipe_string(entry.key_hex);
  ig->entries.clear();
  while (!cg->entries.empty()) remove_cache_entry(*cg, cg->entries.begin()->first);
}

}  // namespace quillmar::keys
