// Key resolution and the key refusals of a session begin against a real key index, the
// lending of a real read-only connection to a lease, and the hold status computation.
#include "quillmar/preserve/session_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/hold_registry.h"
#include "quillmar/preserve/session_begin.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::preserve {
namespace {

using crypto::SecretBytes;

// These tests call the key and hold functions directly, without the program. A key is looked up by
// notebook id, the pair of source and destination keys is then checked for refusals, and a lease
// may take over an open connection if its token, kind and key permission fit. The hold tests work
// on plain sets of window names. Most cases sit in tables that name the expected error text,
// because callers tell refusals apart by that text.
const std::string kKeyA(64, 'a');
// Decodes to the same 32 bytes as kKeyA, so the pair shows whether keys are compared as bytes or
// as text.
const std::string kKeyAUpper(64, 'A');
const std::string kKeyB(64, 'b');

std::string text_of(const OptionalKeyText& key) { return key ? std::string(crypto::as_text(key->view())) : "<none>"; }

OptionalKeyText key(const std::string& text) { return SecretBytes::from_text(text); }

// The lookup depends on the id and the encrypted flag only. An entry whose key is empty counts as
// unresolved, just like an id with no entry.
TEST(SessionKeys, ResolveNotebookKeyForRef) {
  keys::NotebookKeyIndex index;
  (*index.state.lock())->entries.emplace("nb-a", keys::NotebookKeyIndex::Entry{SecretBytes::from_text(kKeyA), {}});
  (*index.state.lock())->entries.emplace("nb-empty", keys::NotebookKeyIndex::Entry{SecretBytes(), {}});
  struct Case {
    records::NotebookRef ref;
    std::string want;  // the key text, "<none>", or "err:" and the error
  } cases[] = {
      {{"/v/a", "nb-a", false}, "<none>"},  // plain: no key even though one is registered
      {{"/v/a", "nb-a", true}, kKeyA},
      {{"/elsewhere", "nb-a", true}, kKeyA},  // the path plays no part
      {{"/v/e", "nb-empty", true}, "err:notebook_key_unresolved"},
      {{"/v/m", "nb-missing", true}, "err:notebook_key_unresolved"},
  };
  for (const auto& c : cases) {
    auto r = resolve_notebook_key_for_ref(index, c.ref);
    // Key text and error share one string, so the table needs a single column for both outcomes.
    EXPECT_EQ(r.ok() ? text_of(*r) : "err:" + r.status().message(), c.want) << c.ref.notebook_id;
  }
  index.state.poison();
  // A plain ref needs no key and gave none above, but it fails here too: a poisoned index is
  // reported before the flag can decide the result.
  for (bool encrypted : {false, true}) {
    EXPECT_EQ(resolve_notebook_key_for_ref(index, {"/v/a", "nb-a", encrypted}).status().message(),
              "poisoned lock: another task failed inside");
  }
  EXPECT_EQ(registered_key_text(index, "nb-a").status().message(), "poisoned lock: another task failed inside");
}

// Two hex digits make one byte, so 64 digits give 32 bytes. The texts of 62 and 66 digits would
// give 31 and 33, and the one ending in g has the right length but a bad digit.
TEST(SessionKeys, DecodeMasterKeyWantsThirtyTwoBytesOfHex) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kKeyA, true},
      {kKeyAUpper, true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = decode_master_key(crypto::as_bytes(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->size(), 32u);
      EXPECT_EQ((*r)[0], 0xaa);
    } else {
      EXPECT_EQ(r.status().message(), "invalid_master_key_format");
    }
  }
}

// The checks run in a fixed order: equal ids, then a plain side, then missing keys, then the key
// format, and last equal key bytes. The second row pins the start of that order: both keys are
// missing, yet the equal ids decide the result.
TEST(SessionKeys, CheckPreserveKeysInRuleOrder) {
  struct Case {
    const char* name;
    bool source_encrypted;
    std::string dest_id;
    bool dest_encrypted;
    OptionalKeyText source_key, dest_key;
    std::string want;  // "" for success
  };
  Case cases[] = {
      {"same id, both plain", false, "src", false, {}, {}, "preserve_key_collision"},
      {"same id before a missing key", true, "src", true, {}, {}, "preserve_key_collision"},
      {"plain source", false, "dst", true, {}, key(kKeyA), ""},
      {"plain destination", true, "dst", false, key(kKeyA), {}, ""},
      {"source key missing", true, "dst", true, {}, key(kKeyA), "aborted-locked"},
      {"destination key missing", true, "dst", true, key(kKeyA), {}, "aborted-locked"},
      {"bad source key", true, "dst", true, key("zz"), key(kKeyA), "invalid_master_key_format"},
      {"bad destination key", true, "dst", true, key(kKeyA), key(std::string(62, 'b')), "invalid_master_key_format"},
      {"same key bytes in other case", true, "dst", true, key(kKeyA), key(kKeyAUpper), "preserve_key_collision"},
      {"different keys", true, "dst", true, key(kKeyA), key(kKeyB), ""},
  };
  for (const auto& c : cases) {
    const records::NotebookRef source{"/v/src", "src", c.source_encrypted};
    Status s = check_preserve_keys(source, c.dest_id, c.dest_encrypted, c.source_key, c.dest_key);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.want) << c.name;
  }
}

// Attaching needs a preserve lease with the same token, and for a notebook with a key also the
// permission flag. The plain row attaches with that flag false, because without a key id it is not
// consulted.
TEST(SessionKeys, TheLeaseTakesTheConnectionOnlyWhenItMayUseIt) {
  testing::TempDir dir;
  const std::string file = (dir / "notes.db").string();
  auto open = [&]() -> std::optional<db::Connection> {
    auto c = db::Connection::open(file, db::kOpenFlagsCreate);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  };
  // Both leases carry token 41, so the recovery row can fail on the kind alone.
  db::LeaseEntry preserve;
  preserve.kind = db::LeaseKind::kPreserve;
  preserve.token = 41;
  db::LeaseEntry recovery;
  recovery.kind = db::LeaseKind::kRecovery;
  recovery.token = 41;
  struct Case {
    const char* name;
    db::LeaseEntry* lease;
    std::uint64_t token;
    std::optional<std::string> key_id;
    bool allowed;
    bool attached;
  } cases[] = {
      {"no lease", nullptr, 41, std::nullopt, true, false},
      {"another token", &preserve, 42, std::nullopt, true, false},
      {"recovery lease", &recovery, 41, std::nullopt, true, false},
      {"key gone", &preserve, 41, "nb-a", false, false},
      {"plain", &preserve, 41, std::nullopt, false, true},
      {"keyed", &preserve, 41, "nb-a", true, true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh connection. The slot must be emptied on success and left filled on
    // refusal, so that the connection always has one owner.
    std::optional<db::Connection> slot = open();
    db::SlotRef released;
    // The last two rows share one lease and depend on their order: plain finds no earlier
    // connection, while keyed must hand back the one that plain attached.
    const db::SlotRef before = c.lease ? c.lease->held_connection : nullptr;
    EXPECT_EQ(preserve_lease_attach(c.lease, c.token, slot, c.key_id, c.allowed, released), c.attached) << c.name;
    EXPECT_EQ(slot.has_value(), !c.attached) << c.name;
    if (!c.attached) continue;
    EXPECT_EQ(released, before) << c.name;  // the earlier connection goes back to the caller
    ASSERT_NE(c.lease->held_connection, nullptr);
    EXPECT_TRUE(c.lease->held_connection->lock().connection().has_value());
    EXPECT_EQ(c.lease->preserve_notebook_id, c.key_id) << c.name;
  }
  std::optional<db::Connection> empty;
  db::SlotRef released;
  // Lease and token fit here, but with an empty slot there is nothing to lend.
  EXPECT_FALSE(preserve_lease_attach(&preserve, 41, empty, std::nullopt, true, released));
}

TEST(HoldStatus, PendingHoldersAreOpenUnacknowledgedAndInByteOrder) {
  // The first set is the open windows, the second the registered ones, and the result is what they
  // share: compact-b never registered and closed-one is not open.
  EXPECT_EQ(choose_hold_targets({"main", "note-a", "compact-b"}, {"note-a", "main", "closed-one"}),
            (std::set<std::string>{"main", "note-a"}));
  EXPECT_TRUE(choose_hold_targets({"main"}, {}).empty());

  PreserveSession s;
  s.session_id = "s1";
  s.source.notebook_path = "/v/nb";
  // Of the four holders, compact-x has acknowledged and note-gone is not open, which leaves main
  // and w2. The stranger is open and acknowledged but is no holder, so it changes nothing.
  s.holders = {"w2", "main", "compact-x", "note-gone"};
  s.acked = {"compact-x", "stranger"};
  auto status = build_hold_status(s, {"w2", "main", "compact-x", "stranger"});
  EXPECT_EQ(status.session_id, "s1");
  EXPECT_EQ(status.notebook_path, "/v/nb");
  EXPECT_EQ(status.pending, (std::vector<std::string>{"main", "w2"}));
  EXPECT_FALSE(status.all_acked);
  // With no window open nothing is awaited.
  EXPECT_TRUE(build_hold_status(s, {}).all_acked);
}

}  // namespace
}  // namespace quillmar::preserve
