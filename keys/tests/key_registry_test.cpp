/*
 * Exercises the notebook key registry: registering, attaching, detaching, releasing and wiping
 * keys, and what each step does to three separately locked states. The index holds a notebook's
 * key and the labels of its holders, the byte cache holds one entry per distinct key, and the pins
 * remember the first key accepted for an id. A notebook's key is evicted when its last holder
 * leaves, which runs the handler that the fixture installs, while its pin stays. The last test
 * stands apart and covers mismatch verdicts, which allow one revocation within a time limit.
 */
#include "quillmar/keys/key_registry.h"

#include <gtest/gtest.h>

#include "quillmar/keys/eviction.h"

namespace quillmar::keys {
namespace {

// Sixty-four hex digits decode to 32 bytes. Both keys are well formed, so a refusal of one where
// the other is accepted comes from its value.
const std::string kRegistryKeyA(64, 'a');
const std::string kRegistryKeyB(64, 'b');

struct KeyRegistry : ::testing::Test {
  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  std::vector<std::string> cascades;  // the notebook ids each cascade saw evicted
  // The tests register through this bundle and then look at index and cache directly, so it has to
  // reach the fixture's own states.
  KeyState keys() { return {index, cache, pins}; }
  void SetUp() override {
    EvictionHandlers h;
    h.stop_drive_for_evicted_keys = [this](NotebookKeyIndex& idx) {
      // The cascade runs with no key lock held: a nested look-up must not deadlock.
      (void)notebook_key_registered(idx, "probe");
      // The text is the same each time; the tests read only how many entries there are.
      cascades.push_back("closed");
    };
    set_eviction_handlers(h);
  }
  // The handler captures this fixture, so it must be gone before the fixture is destroyed, or a
  // later eviction would call into a dead object.
  void TearDown() override { set_eviction_handlers({}); }
  // Copies the set out, so the index lock is released on return. An unknown id gives an empty set.
  // The lock result is dereferenced unchecked, so call this only while the index is not poisoned.
  std::set<std::string> holders(const std::string& id) {
    auto g = index.state.lock();
    auto it = (*g)->entries.find(id);
    return it == (*g)->entries.end() ? std::set<std::string>{} : it->second.holders;
  }
  std::size_t cache_size() { return (*cache.state.lock())->entries.size(); }
};

TEST_F(KeyRegistry, RegistrationRulesAndPins) {
  ASSERT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "main").ok());
  // The same key under a second label adds a holder and no second cache entry.
  ASSERT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "note-1").ok());
  EXPECT_EQ(holders("n1"), (std::set<std::string>{"main", "note-1"}));
  EXPECT_EQ(cache_size(), 1u);

  // Each row runs against n1, already pinned to key A. "abc" fails on its length; 63 letters a and
  // one g have the right length but a digit that is not hex.
  struct Case {
    std::string id, hex, error;
  } cases[] = {
      {"n1", kRegistryKeyB, "notebook_key_mismatch"},
      {"n1", std::string(64, 'A'), "notebook_key_mismatch"},  // same key, other case: another text
      {"n1", "abc", "invalid_key_format"},
      {"n1", std::string(63, 'a') + "g", "invalid_key_format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(register_notebook_key(keys(), c.id, c.hex, "main").message(), c.error) << c.hex;
  }
  // The pin outlives the key: after eviction only the first key is accepted again.
  ASSERT_TRUE(detach_window_key(index, cache, {}, "n1", "main").ok());
  // The last holder leaves here, which removes the index entry and the cached bytes together.
  ASSERT_TRUE(detach_window_key(index, cache, {}, "n1", "note-1").ok());
  EXPECT_FALSE(notebook_key_registered(index, "n1"));
  EXPECT_EQ(cache_size(), 0u);
  EXPECT_EQ(register_notebook_key(keys(), "n1", kRegistryKeyB, "main").message(), "notebook_key_mismatch");
  // The wipe is given the index and the cache but not the pins, so afterwards n1 still refuses key
  // B and takes key A.
  ASSERT_TRUE(wipe_all_notebook_keys(index, cache).ok());
  EXPECT_EQ(register_notebook_key(keys(), "n1", kRegistryKeyB, "main").message(), "notebook_key_mismatch");
  EXPECT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "main").ok());
}

TEST_F(KeyRegistry, PinLimitRefusesOnlyNewIds) {
  // The limit counts ids, not keys: 4096 ids fill it although they all use key A. The next new id
  // is refused, while id0 already has its pin and can still gain a holder.
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(register_notebook_key(keys(), "id" + std::to_string(i), kRegistryKeyA, "main").ok());
  }
  EXPECT_EQ(register_notebook_key(keys(), "new", kRegistryKeyA, "main").message(), "notebook_key_pin_limit");
  EXPECT_TRUE(register_notebook_key(keys(), "id0", kRegistryKeyA, "other").ok());
  EXPECT_EQ(cache_size(), 1u);  // one key, shared by every notebook
}

TEST_F(KeyRegistry, WindowHolderLifecycle) {
  // Attaching passes no key, only a label, so it can succeed only where a key is already
  // registered.
  EXPECT_EQ(attach_window_key(index, "n1", "note-1").message(), "鍵未登録（メイン未解錠）: フェイルクローズ");
  ASSERT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "main").ok());
  ASSERT_TRUE(attach_window_key(index, "n1", "note-1").ok());
  EXPECT_EQ(list_key_holders(index, "note-1").status().message(), "notebook_key_holders: main only");
  auto listed = list_key_holders(index, "main");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].labels, (std::vector<std::string>{"main", "note-1"}));

  // Main still holds n1, so the key stays and no cascade runs. The detach of main below removes
  // the last holder and runs exactly one.
  ASSERT_TRUE(detach_window_key(index, cache, {}, "n1", "note-1").ok());
  EXPECT_TRUE(notebook_key_registered(index, "n1"));
  EXPECT_TRUE(cascades.empty());
  ASSERT_TRUE(detach_window_key(index, cache, {}, "n1", "main").ok());
  EXPECT_FALSE(notebook_key_registered(index, "n1"));
  EXPECT_EQ(cascades.size(), 1u);
  ASSERT_TRUE(detach_window_key(index, cache, {}, "absent", "main").ok());  // nothing happens
  EXPECT_EQ(cascades.size(), 1u);

  // A destroyed window evicts only the keys it alone held.
  ASSERT_TRUE(register_notebook_key(keys(), "a", kRegistryKeyA, "w1").ok());
  ASSERT_TRUE(register_notebook_key(keys(), "b", kRegistryKeyB, "w1").ok());
  // n1 was evicted above but is still pinned to key A, so no other key could bring it back.
  ASSERT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "w1").ok());
  // After both attaches, a is held by w1 alone, while b and n1 are also held by main. Releasing w1
  // therefore evicts only a.
  ASSERT_TRUE(attach_window_key(index, "b", "main").ok());
  ASSERT_TRUE(attach_window_key(index, "n1", "main").ok());
  EXPECT_EQ(*release_window_keys(index, cache, "w1"), (std::vector<std::string>{"a"}));
  // "a" and "n1" shared one cache entry; "n1" falls back to decoding its hex.
  auto hex = notebook_key_hex(index, std::string("n1"));
  ASSERT_TRUE(hex.ok() && hex->has_value());
  auto bytes = master_key_bytes(cache, crypto::as_text(**hex));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
}

// Dropping the decoded bytes empties the cache but leaves the index entry, so the hex can still be
// read. With nothing registered, a missing id and an unknown one give the same error.
TEST_F(KeyRegistry, ClearMasterKeyKeepsRegistration) {
  EXPECT_EQ(drop_master_key_bytes(index, cache, std::nullopt).message(), "notebook_key_unresolved");
  EXPECT_EQ(drop_master_key_bytes(index, cache, std::string("n1")).message(), "notebook_key_unresolved");
  ASSERT_TRUE(register_notebook_key(keys(), "n1", kRegistryKeyA, "main").ok());
  ASSERT_TRUE(drop_master_key_bytes(index, cache, std::string("n1")).ok());
  EXPECT_EQ(cache_size(), 0u);
  EXPECT_EQ(std::string(crypto::as_text(**notebook_key_hex(index, std::string("n1")))), kRegistryKeyA);
  // The drop above already emptied the cache, so nothing is left to count.
  EXPECT_EQ(*clear_master_key_cache(cache), 0u);
}

// A poisoned registry stops every routine with its own text as the error, never by
// throwing (the routines are reached from GTK signals), and changes nothing.
TEST_F(KeyRegistry, PoisonedRegistryAnswersItsName) {
  // Each row gets its own set of states, so that one row's poison cannot reach the next.
  struct Keys {
    NotebookKeyIndex index;
    MasterKeyBytesCache cache;
    NotebookKeyPins pins;
    KeyState state() { return {index, cache, pins}; }
  };
  struct Case {
    const char* name;
    std::function<Status(Keys&)> call;
  } calls[] = {
      {"register", [](Keys& k) { return register_notebook_key(k.state(), "n2", kRegistryKeyB, "main"); }},
      {"detach", [](Keys& k) { return detach_window_key(k.index, k.cache, {}, "n1", "main"); }},
      {"revoke", [](Keys& k) { return revoke_notebook_key(k.index, k.cache, {}, "n1").status(); }},
      {"release", [](Keys& k) { return release_window_keys(k.index, k.cache, "main").status(); }},
      {"wipe all", [](Keys& k) { return wipe_all_notebook_keys(k.index, k.cache); }},
  };
  for (bool poison_index : {true, false}) {
    for (const Case& c : calls) {
      Keys k;
      // Registered before the poisoning, so that there is a key the failing call could wrongly
      // remove.
      ASSERT_TRUE(register_notebook_key(k.state(), "n1", kRegistryKeyA, "main").ok());
      if (poison_index)
        k.index.state.poison();
      else
        k.cache.state.poison();
      EXPECT_EQ(c.call(k).message(),
                poison_index ? "mutex poisoned: NotebookKeyIndex" : "mutex poisoned: MasterKeyBytesCache")
          << c.name;
      // Checked only when the cache is poisoned: with a poisoned index the look-up answers false
      // whether or not the entry is there.
      if (!poison_index) {
        EXPECT_TRUE(notebook_key_registered(k.index, "n1")) << c.name;
      }
    }
  }
  pins.state.poison();
  EXPECT_EQ(register_notebook_key(keys(), "n1", kRegistryKeyA, "main").message(), "mutex poisoned: NotebookKeyPins");
  // The bool look-up cannot carry an error and answers false; the hex look-up reports the poisoned
  // state.
  index.state.poison();
  EXPECT_FALSE(notebook_key_registered(index, "n1"));
  EXPECT_EQ(notebook_key_hex(index, std::string("n1")).status().message(), "mutex poisoned: NotebookKeyIndex");
}

TEST(KeyMismatchVerdict, FreshOnceForTheSamePath) {
  KeyMismatchVerdicts v;
  // Times are passed in as nanoseconds, so this is one second and no clock is needed.
  const std::int64_t s = 1000000000;
  ASSERT_TRUE(record_key_mismatch_verdict(v, "/nb", "n1", 0).ok());
  // Asking for another path fails but does not use up the verdict: the next call succeeds, at
  // exactly 60 seconds, the last moment tested as fresh. That success consumes it, so a repeat
  // fails.
  EXPECT_EQ(revoke_key_after_mismatch(v, "/other", "n1", 59 * s).message(), "key_mismatch_verdict_missing");
  EXPECT_TRUE(revoke_key_after_mismatch(v, "/nb", "n1", 60 * s).ok());
  EXPECT_EQ(revoke_key_after_mismatch(v, "/nb", "n1", 60 * s).message(), "key_mismatch_verdict_missing");
  ASSERT_TRUE(record_key_mismatch_verdict(v, "/nb", "n1", 0).ok());
  EXPECT_EQ(revoke_key_after_mismatch(v, "/nb", "n1", 61 * s).message(), "key_mismatch_verdict_missing");
  // Time 0 would be fresh again, so this failure shows that the late attempt at 61 seconds removed
  // the verdict.
  EXPECT_EQ(revoke_key_after_mismatch(v, "/nb", "n1", 0).message(), "key_mismatch_verdict_missing");
}

}  // namespace
}  // namespace quillmar::keys
