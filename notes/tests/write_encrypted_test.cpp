// The encrypted bulk insert: real encrypted note files under a keyed notebook, decrypted
// in parallel and written in one transaction; refused and broken files reported per file.
#include "quillmar/notes/write_encrypted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/clock.h"
#include "quillmar/records/value_helpers.h"
#include "quillmar/testsupport/temp_dir.h"
#include "write_book.h"

namespace quillmar::notes {
namespace {

namespace fs = std::filesystem;
using testing::WriteBook;

// Sixty-four hex digits decode to 32 bytes. EncryptedBook registers this key under "nb1", so files
// written with the default argument can be read through that notebook.
const char* kNoteKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Equally long and equally valid as hex, so a file written with it gets past every step up to the
// decryption itself.
const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The key must be valid hex, because the decoded value is dereferenced unchecked. A failed ASSERT
// here returns from this helper only: the calling test goes on without the file.
void write_encrypted(const std::string& file, const std::string& plaintext, const char* key_hex = kNoteKey) {
  auto key = crypto::decode_hex(key_hex);
  auto blob = crypto::encrypt_blob(crypto::as_bytes(plaintext), *key);
  ASSERT_TRUE(blob.ok());
  std::string text;
  crypto::write_encrypted_blob_json(text, *blob);
  fs::create_directories(fs::path(file).parent_path());
  quillmar::testing::write_file(file, text);
}

// Ids are pasted in without escaping, and `more` must start with its own comma. The modification
// time lies one day and 250 ms after the creation time, so swapped columns or a lost fraction
// would show in the stored row.
std::string note_json(const std::string& id, const std::string& more = "") {
  return "{\"id\":\"" + id + "\",\"title\":\"T " + id + "\",\"content\":\"<p>body of " + id +
         "</p>\",\"createdAt\":\"2024-03-01T10:00:00Z\",\"updatedAt\":\"2024-03-02T10:00:00.250Z\"" + more + "}";
}

// A WriteBook whose managed key index holds two notebooks: one with a usable key, and one whose
// key text is not hex, for the format refusal.
struct EncryptedBook : WriteBook {
  EncryptedBook() {
    auto index = std::make_shared<keys::NotebookKeyIndex>();
    (*index->state.lock())->entries["nb1"].key_hex = crypto::SecretBytes::from_text(kNoteKey);
    (*index->state.lock())->entries["badkey"].key_hex = crypto::SecretBytes::from_text("not hex at all");
    states.manage(index);
  }
  // `id_json` is raw JSON, which lets a test tell three cases apart: "" leaves the argument out,
  // "null" sends a JSON null, and a quoted string sends an id.
  std::string insert(const std::vector<std::string>& files, const std::string& id_json = "\"nb1\"") {
    Json list = files;
    return call("notes_db_bulk_insert_encrypted_notes",
                "\"noteFilePaths\":" + json::dump(list) + (id_json.empty() ? "" : ",\"notebookId\":" + id_json));
  }
  // The shard folder name matters: the first test expects shard_num 1 for a note stored under
  // shard_0001.
  std::string file(const std::string& name) const { return path + "/shard_0001/" + name + "/._data/note.enc"; }
};

// Milliseconds since 1970 for 2024-03-01 10:00 UTC: 19783 days * 86400000 + 36000000 =
// 1709287200000.
const std::int64_t kMarch1 = days_from_civil(2024, 3, 1) * 86400000 + 10 * 3600000;

TEST(EncryptedBulkInsert, SeveralHundredFilesWithTheBrokenOnesReported) {
  EncryptedBook nb;
  quillmar::testing::TempDir outside;
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    std::string id = "n" + std::to_string(i);
    files.push_back(nb.file(id));
    // Odd ids carry tags (one with an escaped quote) and a pin, even ids carry neither. The rows
    // of n1 and n0 are read back below, one for each shape.
    write_encrypted(files.back(), note_json(id, i % 2 ? ",\"tags\":[\"a\",\"b\\\"c\"],\"isPinned\":true" : ""));
  }
  // `message` is a prefix of the expected text, so entries ending in ": " leave the parser's or
  // system's own wording open.
  struct Bad {
    std::string path, kind, message;
  };
  // The order here is the order expected in the reply: errors must follow the input list even
  // though files are decrypted in parallel.
  std::vector<Bad> bad = {
      {nb.file("missing"), "read", "read error: "},
      {nb.file("otherkey"), "decrypt", "decrypt error: 復号化に失敗しました（キーまたはデータが不正）"},
      {nb.file("nonce16"), "decrypt", "decrypt error: nonce must be 12 bytes, got 16"},
      {nb.file("notjson"), "blob_parse", "parse blob json error: "},
      {nb.file("noupdated"), "plaintext_parse", "parse plaintext json error: missing field `updatedAt`"},
      {nb.file("latin1"), "utf8", "utf-8 decode error: invalid utf-8 sequence of 1 bytes from index 7"},
      {outside.str() + "/shard_0001/x/._data/note.enc", "read",
       "read error: the file lies outside the notebook folder"},
      {nb.file("link"), "read", "read error: the file lies outside the notebook folder"},
      {nb.path + "/../" + fs::path(outside.str()).filename().string() + "/shard_0001/x/._data/note.enc", "read",
       "read error: the file lies outside the notebook folder"},
      {nb.file("secret"), "plaintext_parse", "parse plaintext json error: invalid type: string, expected a sequence"},
  };
  write_encrypted(nb.file("otherkey"), note_json("otherkey"), kOtherKey);
  fs::create_directories(fs::path(nb.file("nonce16")).parent_path());
  // Written by hand because the encrypting helper cannot produce this nonce: 32 hex digits make 16
  // bytes where 12 are required.
  quillmar::testing::write_file(nb.file("nonce16"),
                                "{\"nonce\":\"00112233445566778899aabbccddeeff\",\"ciphertext\":\"00\"}");
  fs::create_directories(fs::path(nb.file("notjson")).parent_path());
  quillmar::testing::write_file(nb.file("notjson"), "{\"nonce\":\"00\"} trailing");
  // `createdAt` is unreadable as a time too, yet the expected error is the absent `updatedAt`: a
  // bad time is not an error, a missing member is.
  write_encrypted(nb.file("noupdated"), "{\"id\":\"u\",\"title\":\"t\",\"content\":\"c\",\"createdAt\":\"x\"}");
  // The text before the stray byte, {"id":", is 7 bytes long, hence index 7 in the expected
  // message.
  write_encrypted(nb.file("latin1"), "{\"id\":\"\xe9\"}");
  // Valid content under the right key, so only its location can refuse it. Three entries lead
  // here: the direct path, the symlink and the path through "..".
  write_encrypted(outside.str() + "/shard_0001/x/._data/note.enc", note_json("outsider"));
  fs::create_directories(fs::path(nb.file("link")).parent_path());
  // By name the link lies inside the notebook, so a comparison of path text alone would let it
  // through.
  fs::create_symlink(outside.str() + "/shard_0001/x/._data/note.enc", nb.file("link"));
  // The tags are a string where a list is expected. A parser message that quoted the value would
  // leak decrypted text, which the search for "secret words" rules out.
  write_encrypted(nb.file("secret"), note_json("s", ",\"tags\":\"the secret words\""));
  for (const auto& b : bad) files.push_back(b.path);

  std::string reply = nb.insert(files);
  Json j = Json::parse(reply);
  ASSERT_TRUE(j.is_object()) << reply;
  EXPECT_EQ(j["inserted"], 300);
  // Fatal, because the loop below indexes `errors` by position.
  ASSERT_EQ(j["errors"].size(), bad.size()) << reply;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const Json& e = j["errors"][i];
    EXPECT_EQ(e["path"], bad[i].path);
    EXPECT_EQ(e["kind"], bad[i].kind) << bad[i].path;
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(e["message"].get<std::string>().rfind(bad[i].message, 0), 0u) << e["message"];
  }
  EXPECT_EQ(reply.find("secret words"), std::string::npos);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 300);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes WHERE id = 'outsider'"), 0);
  // In SQLite, joining a NULL makes the whole string NULL, so the nullable folio_id needs its
  // COALESCE.
  EXPECT_EQ(nb.text("SELECT title||'|'||tags||'|'||theme||'|'||is_pinned||'|'||preview||'|'||created_at||'|'||"
                    "updated_at||'|'||shard_num||'|'||noteinfo_backfilled||'|'||COALESCE(folio_id,'-') FROM notes "
                    "WHERE id='n1'"),
            "T n1|[\"a\",\"b\\\"c\"]|default|1|body of n1|" + std::to_string(kMarch1) + "|" +
                std::to_string(kMarch1 + 86400000 + 250) + "|1|0|-");
  EXPECT_EQ(nb.text("SELECT tags||is_pinned FROM notes WHERE id='n0'"), "[]0");
}

TEST(EncryptedBulkInsert, DefaultsAndTimes) {
  const std::int64_t now = 1700000000123;
  // The manual clock counts nanoseconds while the notes store milliseconds, hence the factor of
  // 1000000.
  os::ManualClock clock(now * 1000000);
  os::set_clock(&clock);
  struct Case {
    const char* what;
    std::string more;    // members after id/title/content
    std::string stored;  // tags|theme|is_pinned|created_at
  };
  const std::string z = std::to_string(kMarch1);
  // Offsets are subtracted to reach UTC: 10:00 at +09:00 is 01:00 UTC, and 10:00:00.5 at -05:30 is
  // 15:30:00.5 UTC. Text that yields no time falls back to the clock instead of failing the note.
  const Case cases[] = {
      {"absent optionals", R"(,"createdAt":"2024-03-01T10:00:00Z")", "[]|default|0|" + z},
      {"empty theme and tags kept", R"(,"theme":"","tags":[],"isPinned":null,"createdAt":"2024-03-01T10:00:00Z")",
       "[]||0|" + z},
      {"fraction", R"(,"createdAt":"2024-03-01T10:00:00.250Z")", "[]|default|0|" + std::to_string(kMarch1 + 250)},
      {"east offset applied", R"(,"createdAt":"2024-03-01T10:00:00+09:00")",
       "[]|default|0|" + std::to_string(kMarch1 - 9 * 3600000)},
      {"west offset applied", R"(,"createdAt":"2024-03-01T10:00:00.5-05:30")",
       "[]|default|0|" + std::to_string(kMarch1 + 5 * 3600000 + 30 * 60000 + 500)},
      {"no zone is UTC", R"(,"createdAt":"2024-03-01T10:00:00")", "[]|default|0|" + z},
      {"unreadable zone read at fixed positions", R"(,"createdAt":"2024-03-01 10:00:00 UTC")", "[]|default|0|" + z},
      {"too short is now", R"(,"createdAt":"2024-03-01")", "[]|default|0|" + std::to_string(now)},
      {"no numbers is now", R"(,"createdAt":"yesterday at ten o'clock")", "[]|default|0|" + std::to_string(now)},
      {"multi-byte text is now", R"(,"createdAt":"２０２４-03-01T10:00:00Z")", "[]|default|0|" + std::to_string(now)},
  };
  for (const auto& c : cases) {
    EncryptedBook nb;
    // note_json is not used because it fixes createdAt, which each case supplies itself.
    write_encrypted(nb.file("d"),
                    R"({"id":"d","title":"t","content":"<p>c</p>","updatedAt":"2024-03-01T10:00:00Z")" + c.more + "}");
    EXPECT_EQ(nb.insert({nb.file("d")}), R"({"inserted":1,"errors":[]})") << c.what;
    EXPECT_EQ(nb.text("SELECT tags||'|'||theme||'|'||is_pinned||'|'||created_at FROM notes"), c.stored) << c.what;
  }
  // The clock is a local of this test, so the global pointer has to be cleared before it goes out
  // of scope.
  os::set_clock(nullptr);
}

TEST(EncryptedBulkInsert, KeyAndLeaseRefusals) {
  EncryptedBook nb;
  write_encrypted(nb.file("k"), note_json("k"));
  EXPECT_EQ(nb.insert({nb.file("k")}, ""), "err:notebook_key_unresolved");
  // An empty list does not excuse a missing notebook id: the key is resolved first. With a good id
  // the same empty list succeeds below.
  EXPECT_EQ(nb.insert({}, "null"), "err:notebook_key_unresolved");
  EXPECT_EQ(nb.insert({nb.file("k")}, "\"unknown\""), "err:notebook_key_unresolved");
  EXPECT_EQ(nb.insert({nb.file("k")}, "\"badkey\""), "err:invalid_master_key_format");
  EXPECT_EQ(nb.insert({}), R"({"inserted":0,"errors":[]})");
  nb.lease(db::LeaseKind::kPreserve);
  // The lease refuses the call as a whole. The absent second file gets no error entry of its own.
  EXPECT_EQ(nb.insert({nb.file("k"), nb.file("gone")}), "err:notes_db_preserving");
  nb.lease(std::nullopt);
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 0);
  // The same path twice is read twice; the one note stays.
  EXPECT_EQ(nb.insert({nb.file("k"), nb.file("k")}), R"({"inserted":2,"errors":[]})");
  // `inserted` counts files written, not rows: 2 were reported, but both share one id.
  EXPECT_EQ(nb.num("SELECT COUNT(*) FROM notes"), 1);
}

TEST(ParallelPool, EveryIndexOnceAndTheFirstFailureRethrown) {
  ParallelPool pool(3);
  // Atomic counters let indexes run on different threads without a data race. A skipped index
  // would leave 0 and a repeated one 2.
  std::vector<std::atomic<int>> hits(1000);
  pool.for_each_index(hits.size(), [&](std::size_t i) { ++hits[i]; });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_THROW(pool.for_each_index(100,
                                   [](std::size_t i) {
                                     if (i == 42) throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
  // The same pool is used again after the exception, and with no indexes the body must not run at
  // all.
  pool.for_each_index(0, [](std::size_t) { FAIL(); });
}

}  // namespace
}  // namespace quillmar::notes
