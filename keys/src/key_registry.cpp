/*
 * Registers one master key per notebook, as hex, together with the set of windows that hold it,
 * and caches the decoded bytes under that hex. A keyed MAC of the key is pinned when a notebook is
 * first registered and no function here removes it, so after an eviction the notebook can come
 * back only with the same key. Locks are taken in the order index, cache, pins. When the last
 * holder leaves, the index and cache entries go together, and eviction callbacks run once the
 * locks are released.
 */
#include "quillmar/keys/key_registry.h"

#include <algorithm>

#include "lock_helpers.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::keys {
namespace {

using crypto::as_bytes;
using crypto::ByteView;

// The MAC input is the label followed directly by the key bytes, keyed with the random pin_key, so
// the pin map holds no key bytes and its pins mean nothing under another Pins object.
Result<crypto::Mac> compute_key_pin(const NotebookKeyPins::Pins& pins, ByteView key) {
  const std::string_view label = crypto::kKeyPinLabel;
  SecretBytes msg(label.size() + key.size());
  std::copy(label.begin(), label.end(), msg.data());
  std::copy(key.begin(), key.end(), msg.data() + label.size());
  return crypto::hmac_sha256({pins.pin_key.data(), pins.pin_key.size()}, msg);
}

// Inserts the cache entry unless the key hex already has one.
void fill_cache(MasterKeyBytesCache::Map& cache, ByteView key_hex, ByteView key) {
  // Two notebooks with the same key share one entry. Evicting either drops it, and
  // master_key_bytes then decodes the hex instead.
  if (cache.find(key_hex) != nullptr) return;
  cache.entries.push_back({SecretBytes(key_hex), SecretBytes(key)});
}

// Removes the index entry and its cache entry; both wipe themselves.
void evict_locked(NotebookKeyIndex::Map& index, MasterKeyBytesCache::Map& cache,
                  std::map<std::string, NotebookKeyIndex::Entry>::iterator it) {
  // The cache goes first because its lookup reads key_hex out of the index entry that the next
  // line destroys.
  cache.erase(it->second.key_hex);
  index.entries.erase(it);
}

}  // namespace

Status register_notebook_key(KeyState keys, const std::string& notebook_id, std::string_view key_hex,
                             const std::string& window) {
  QM_ASSIGN_OR_RETURN(auto locks, lock_all(keys.index.state, keys.cache.state, keys.pins.state));
  auto& [index, cache, pins] = locks;

  crypto::HexDecoded decoded = crypto::decode_hex_zeroizing(key_hex);
  if (!decoded.ok()) return Status::Error("invalid_key_format");
  const SecretBytes& key = *decoded.bytes;

  QM_ASSIGN_OR_RETURN(crypto::Mac pin, compute_key_pin(*pins, key));
  auto recorded = pins->pins.find(notebook_id);
  bool had_pin = recorded != pins->pins.end();
  // The pin is checked even when the index has no entry, so a key released earlier cannot be
  // replaced by another one.
  if (had_pin && !crypto::constant_time_equal(recorded->second, pin)) return Status::Error("notebook_key_mismatch");

  auto existing = index->entries.find(notebook_id);
  // An entry with an empty key_hex counts as unregistered and is filled in further down, keeping
  // its holders.
  if (existing != index->entries.end() && !existing->second.key_hex.empty()) {
    // The pin compares decoded bytes; this compares the hex text, letter case included.
    if (!crypto::constant_time_equal(existing->second.key_hex, as_bytes(key_hex))) {
      return Status::Error("notebook_key_mismatch");
    }
    existing->second.holders.insert(window);
    // Refills the cache if clear_master_key_cache or drop_master_key_bytes emptied it while the
    // index entry stayed.
    fill_cache(*cache, existing->second.key_hex, key);
    return Status::Ok();
  }
  // Checked before the first write, so a refusal changes nothing; notebooks already pinned are not
  // held back by a full map.
  if (!had_pin && pins->pins.size() >= NotebookKeyPins::kMaxPins) return Status::Error("notebook_key_pin_limit");

  auto& entry = index->entries[notebook_id];
  entry.key_hex = SecretBytes(as_bytes(key_hex));
  entry.holders.insert(window);
  fill_cache(*cache, as_bytes(key_hex), key);
  if (!had_pin) pins->pins.emplace(notebook_id, pin);
  return Status::Ok();
}

Status register_created_key(KeyState keys, const std::string& notebook_id, const SecretBytes& key,
                            const std::string& window) {
  std::string hex = crypto::encode_hex(key);
  SecretBytes key_hex(as_bytes(hex));
  // A std::string does not wipe itself, so this happens before the lock attempt, which can return
  // early.
  crypto::wipe(hex);
  QM_ASSIGN_OR_RETURN(auto locks, lock_all(keys.index.state, keys.cache.state, keys.pins.state));
  auto& [index, cache, pins] = locks;
  // A leftover pin alone is enough to refuse: an id whose key was evicted is not new.
  if (index->entries.count(notebook_id) != 0 || pins->pins.count(notebook_id) != 0) {
    return Status::Error("notebook_key_already_registered");
  }
  if (pins->pins.size() >= NotebookKeyPins::kMaxPins) return Status::Error("notebook_key_pin_limit");
  QM_ASSIGN_OR_RETURN(crypto::Mac pin, compute_key_pin(*pins, key));
  pins->pins.emplace(notebook_id, pin);
  // Must precede the move below, which takes key_hex away.
  fill_cache(*cache, key_hex, key);
  auto& entry = index->entries[notebook_id];
  entry.key_hex = std::move(key_hex);
  entry.holders = {window};
  return Status::Ok();
}

// Holders form a set, not a count: a window that attaches twice is gone after one detach.
Status attach_window_key(NotebookKeyIndex& index, const std::string& notebook_id, const std::string& window) {
  QM_ASSIGN_OR_RETURN(auto g, index.state.lock());
  auto it = g->entries.find(notebook_id);
  if (it == g->entries.end()) return Status::Error("鍵未登録（メイン未解錠）: フェイルクローズ");
  it->second.holders.insert(window);
  return Status::Ok();
}

Status detach_window_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                         const std::string& notebook_id, const std::string& window) {
  bool evicted = false;
  {
    QM_ASSIGN_OR_RETURN(auto locks, lock_both(index.state, cache.state));
    auto& [ig, cg] = locks;
    auto it = ig->entries.find(notebook_id);
    if (it != ig->entries.end()) {
      it->second.holders.erase(window);
      if (it->second.holders.empty()) {
        evict_locked(*ig, *cg, it);
        evicted = true;
      }
    }
  }
  // The guards are gone by now, so a callback that receives the index can lock it.
  if (evicted) {
    mark_preserve_sessions_of_notebook(notebook_id);
    on_keys_evicted(targets, index, std::vector<std::string>{notebook_id});
  }
  return Status::Ok();
}

Result<bool> revoke_notebook_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                                 const std::string& notebook_id) {
  bool removed = false;
  {
    QM_ASSIGN_OR_RETURN(auto locks, lock_both(index.state, cache.state));
    auto& [ig, cg] = locks;
    auto it = ig->entries.find(notebook_id);
    if (it != ig->entries.end()) {
      evict_locked(*ig, *cg, it);
      removed = true;
    }
  }
  if (removed) on_keys_evicted(targets, index, std::vector<std::string>{notebook_id});
  return removed;
}

Result<std::vector<std::string>> release_window_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                                                     const std::string& window) {
  std::vector<std::string> evicted;
  QM_ASSIGN_OR_RETURN(auto locks, lock_both(index.state, cache.state));
  auto& [ig, cg] = locks;
  for (auto it = ig->entries.begin(); it != ig->entries.end();) {
    // Taken first because evict_locked invalidates the current iterator.
    auto next = std::next(it);
    // Needs the window to have been a holder, so an entry with no holders survives here, unlike in
    // detach_window_key.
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
    QM_ASSIGN_OR_RETURN(auto g, index.state.lock());
    for (const auto& [id, entry] : g->entries) {
      out.push_back({id, std::vector<std::string>(entry.holders.begin(), entry.holders.end())});
    }
  }
  // std::map and std::set already order by bytes; the sort keeps that a stated property.
  std::sort(out.begin(), out.end(),
            [](const KeyHolders& a, const KeyHolders& b) { return a.notebook_id < b.notebook_id; });
  return out;
}

Status drop_master_key_bytes(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                             const std::optional<std::string>& notebook_id) {
  // The index lock is released again before the cache lock is taken. The index entry stays, so the
  // key can still be resolved and decoded.
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> hex, notebook_key_hex(index, notebook_id));
  if (!hex) return Status::Error(kKeyUnresolved);
  QM_ASSIGN_OR_RETURN(auto cg, cache.state.lock());
  cg->erase(*hex);
  return Status::Ok();
}

// Gives an empty optional for no id, an unknown id or an empty key_hex; an error means the lock
// failed.
Result<std::optional<SecretBytes>> notebook_key_hex(NotebookKeyIndex& index,
                                                    const std::optional<std::string>& notebook_id) {
  if (!notebook_id) return std::optional<SecretBytes>();
  QM_ASSIGN_OR_RETURN(auto g, index.state.lock());
  auto it = g->entries.find(*notebook_id);
  if (it == g->entries.end() || it->second.key_hex.empty()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second.key_hex.clone());
}

bool notebook_key_registered(NotebookKeyIndex& index, const std::string& notebook_id) {
  auto g = index.state.lock();
  // A poisoned lock reads as not registered.
  if (!g.ok()) return false;
  return (*g)->entries.count(notebook_id) != 0;
}

Result<SecretBytes> master_key_bytes(MasterKeyBytesCache& cache, std::string_view key_hex) {
  {
    QM_ASSIGN_OR_RETURN(auto g, cache.state.lock());
    if (const MasterKeyBytesCache::Entry* e = g->find(as_bytes(key_hex))) return e->key_bytes.clone();
  }
  // A miss decodes outside the lock and does not fill the cache.
  return crypto::decode_master_key_hex(key_hex);
}

Result<std::size_t> clear_master_key_cache(MasterKeyBytesCache& cache) {
  QM_ASSIGN_OR_RETURN(auto g, cache.state.lock());
  std::size_t n = g->entries.size();
  g->entries.clear();
  return n;
}

Status wipe_all_notebook_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache) {
  QM_ASSIGN_OR_RETURN(auto locks, lock_both(index.state, cache.state));
  auto& [ig, cg] = locks;
  ig->entries.clear();
  cg->entries.clear();
  return Status::Ok();
}

}  // namespace quillmar::keys
