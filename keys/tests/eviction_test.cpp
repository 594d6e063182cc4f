/*
 * Follows key evictions through the key registry, the pool of open databases and the spool files.
 * Three notebooks are registered under two key texts, and two keyed databases and a plain one go
 * into the pool. Windows then let go of their keys, and the ids that lost their last holder go to
 * on_keys_evicted, which closes databases and deletes spools.
 */
#include "quillmar/keys/eviction.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::keys {
namespace {

const std::string kKeyA = std::string(32, '1') + std::string(32, '2');
const std::string kKeyB = std::string(64, '3');

std::shared_ptr<db::PoolEntry> open_keyed(const std::string& folder, std::optional<std::string> key) {
  std::optional<crypto::SecretBytes> secret;
  // Without a key the optional stays empty and the database is opened as a plain one.
  if (key) secret = crypto::SecretBytes::from_text(*key);
  auto e = db::open_notes_db(
      {folder + "/notes.db", folder + "/notes.db-wal", folder + "/notes.db-shm", std::move(secret), true, nullptr});
  EXPECT_TRUE(e.ok()) << e.status().message();
  return *e;
}

bool in_pool(db::NoteDbPool& pool, const std::string& folder) {
  auto map = pool.pool->lock();
  return (*map)->count(*db::notebook_key(folder)) != 0;
}

// Two notebooks share one key: evicting one of them must close only its own database,
// and only its own spools go.
TEST(EvictionCascade, ClosesOnlyTheEvictedNotebookOnRealKeyedDatabases) {
  testing::TempDir spool, temp, a, a2, b, plain;
  init_spool_root_at(spool.str() + "/root", temp.str());
  NotebookKeyIndex index;
  MasterKeyBytesCache cache;
  NotebookKeyPins pins;
  db::NoteDbPool pool;
  // Declared after the pool, so it is destroyed before the pool that its work may still use.
  shell::Runtime rt(1, 2);
  ASSERT_TRUE(register_notebook_key({index, cache, pins}, "A", kKeyA, "main").ok());
  ASSERT_TRUE(register_notebook_key({index, cache, pins}, "A2", kKeyA, "main").ok());
  ASSERT_TRUE(register_notebook_key({index, cache, pins}, "B", kKeyB, "main").ok());
  // A second holder for B: when "main" is released, B still has one left and must not be evicted.
  ASSERT_TRUE(attach_window_key(index, "B", "note-1").ok());
  ASSERT_TRUE(db::pool_insert_entry(pool, a.str(), open_keyed(a.str(), kKeyA), std::nullopt).ok());
  ASSERT_TRUE(db::pool_insert_entry(pool, b.str(), open_keyed(b.str(), kKeyB), std::nullopt).ok());
  ASSERT_TRUE(db::pool_insert_entry(pool, plain.str(), open_keyed(plain.str(), std::nullopt), std::nullopt).ok());
  auto spool_a = create_plain_spool_file("A", "png");
  auto spool_b = create_plain_spool_file("B", "png");
  ASSERT_TRUE(spool_a.ok() && spool_b.ok());

  EvictionTargets targets{&pool, &rt};
  // "A2" shares A's key text: evicting A2 leaves A's database open.
  ASSERT_TRUE(detach_window_key(index, cache, targets, "A2", "main").ok());
  EXPECT_TRUE(in_pool(pool, a.str()));

  // "main" goes away: A is evicted (B is still held by note-1).
  auto evicted = *release_window_keys(index, cache, "main");
  // "A2" is missing here because its only holder was already detached above.
  EXPECT_EQ(evicted, (std::vector<std::string>{"A"}));
  on_keys_evicted(targets, index, evicted);
  // Shutting the runtime down first lets the eviction's work end before the pool and the files are
  // looked at.
  rt.shutdown();
  EXPECT_FALSE(in_pool(pool, a.str()));
  EXPECT_TRUE(in_pool(pool, b.str()));
  EXPECT_TRUE(in_pool(pool, plain.str()));  // plain notebooks are never closed by eviction
  EXPECT_FALSE(std::filesystem::exists(*spool_a));
  EXPECT_FALSE(is_spool_path(*spool_a));
  EXPECT_TRUE(std::filesystem::exists(*spool_b));
  discard_all_spools();
}

}  // namespace
}  // namespace quillmar::keys
