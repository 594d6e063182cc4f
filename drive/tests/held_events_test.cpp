// Held events: the stop of a drive whose key was removed, the sealed file it leaves on a
// real disk, and the file's name rules.
#include "quillmar/drive/held_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "drive_fixture.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/platform/clock.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// The odd 123 ms tell the two uses apart: the file name keeps whole seconds only, while
// `sealedAtMs` in the text keeps the full value.
constexpr std::int64_t kSealedAtMs = 1714555800123;  // 2024-05-01 09:30:00.123 UTC

TEST(HeldEventsNames, IdFormAndStamp) {
  // Replacement goes by character, not by byte: the two bytes of "é" give one underscore, and the
  // six bytes of the two Japanese characters give two. ASCII letters, digits, "-" and "_" stay, an
  // empty id becomes "nb", and the result stops at 100 characters, so 99 x's and two "é" end in a
  // single underscore.
  const std::pair<std::string, std::string> ids[] = {
      {"ab c/\xc3\xa9", "ab_c__"},
      {"", "nb"},
      {"nb-1_X9", "nb-1_X9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {std::string(99, 'x') + "\xc3\xa9\xc3\xa9", std::string(99, 'x') + "_"},
  };
  for (const auto& [id, form] : ids) EXPECT_EQ(notebook_id_file_form(id), form) << id;
  // A time before 1970 gives the stamp of 0, and milliseconds are cut rather than rounded: 999
  // still falls in second 0.
  const std::pair<std::int64_t, const char*> stamps[] = {
      {0, "19700101T000000"}, {-5, "19700101T000000"}, {kSealedAtMs, "20240501T093000"}, {999, "19700101T000000"}};
  for (const auto& [ms, stamp] : stamps) EXPECT_EQ(held_events_stamp(ms), stamp) << ms;
}

// The counts 3 and 2 add up to the 5 in the failure lines expected below. The sealed strings are
// fixed text, since the writer only copies them into the file and decrypts nothing.
HeldEventsFile sample_file() { return {"ab c/\xc3\xa9", kSealedAtMs, {3, 2}, {"000102030405060708090a0b", "9f00"}}; }

// The file's bytes, as the drive wrote them before the text came from the record traits:
// escapes, characters beyond ASCII, the extremes of the numbers.
TEST(HeldEventsFileText, BytesOfEachCase) {
  struct Case {
    HeldEventsFile file;
    std::string text;
  };
  const Case cases[] = {
      {{"", 0, {0, 0}, {"", ""}},
       R"({"v":2,"kind":"winfsp-held-events","notebookId":"","sealedAtMs":0,)"
       R"("counts":{"newFiles":0,"renameEvents":0},"sealed":{"nonce":"","ciphertext":""}})"},
      {{"q\"b\\s/\n\t\b\f\r\x01\x1f\x7f", -1, {1, 2}, {"00", "ff"}},
       R"({"v":2,"kind":"winfsp-held-events","notebookId":"q\"b\\s/\n\t\b\f\r\u0001\u001f)"
       "\x7f"
       R"(","sealedAtMs":-1,"counts":{"newFiles":1,"renameEvents":2},"sealed":{"nonce":"00","ciphertext":"ff"}})"},
      {{"\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8", INT64_MAX, {UINT64_MAX, 7}, {"0a", "0b"}},
       "{\"v\":2,\"kind\":\"winfsp-held-events\",\"notebookId\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80\xa8\","
       R"("sealedAtMs":9223372036854775807,"counts":{"newFiles":18446744073709551615,"renameEvents":7},)"
       R"("sealed":{"nonce":"0a","ciphertext":"0b"}})"},
      {{"nb", INT64_MIN, {5, 0}, {"\"", "\\"}},
       R"({"v":2,"kind":"winfsp-held-events","notebookId":"nb","sealedAtMs":-9223372036854775808,)"
       R"("counts":{"newFiles":5,"renameEvents":0},"sealed":{"nonce":"\"","ciphertext":"\\"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(held_events_file_text(c.file), c.text) << c.text;
}

TEST(HeldEventsFileWrite, TakesTheFirstFreeNumberThroughAnExclusiveTemporary) {
  // Two of the three closing underscores come from the id form "ab_c__"; the third separates it
  // from the number.
  const std::string stem = "20240501T093000_ab_c___";
  struct Case {
    const char* name;
    std::vector<std::string> present;  // names already in the folder
    const char* written;               // none: nothing written
    const char* line;
  };
  std::vector<std::string> all;
  // Fills every number the writer tries, 1 to 999, so that the last case has to fail instead of
  // going on to 1000.
  for (int i = 1; i <= 999; ++i) all.push_back(stem + std::to_string(i) + ".json");
  // A leftover ".tmp" takes its number just as a finished file does: with only "1.json.tmp"
  // present, the result is number 2.
  const Case cases[] = {
      {"empty folder", {}, "_1.json", ""},
      {"1 taken", {stem + "1.json"}, "_2.json", ""},
      {"1 being written", {stem + "1.json.tmp"}, "_2.json", ""},
      {"all taken", all, nullptr, "[RR-194] 封をしたイベントを書けない（name）：5 件\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that numbers taken in one do not count in the next.
    testing::TempDir tmp;
    const fs::path dir = tmp / "rescue" / "winfsp-events";
    for (const auto& n : c.present) put(dir / n, "old");
    ::testing::internal::CaptureStderr();
    auto path = write_held_events_file(dir.string(), sample_file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    if (c.written == nullptr) {
      EXPECT_FALSE(path) << c.name;
      continue;
    }
    ASSERT_TRUE(path) << c.name;
    // `written` begins with the underscore that also ends `stem`, so one of the two is dropped
    // before joining.
    EXPECT_EQ(*path, (dir / (stem.substr(0, stem.size() - 1) + c.written)).string());
    EXPECT_EQ(
        testing::read_file(*path),
        R"({"v":2,"kind":"winfsp-held-events","notebookId":"ab c/é","sealedAtMs":1714555800123,)"
        R"("counts":{"newFiles":3,"renameEvents":2},"sealed":{"nonce":"000102030405060708090a0b","ciphertext":"9f00"}})");
    EXPECT_FALSE(fs::exists(*path + ".tmp"));
    // The folders it made are the user's alone.
    for (const fs::path& made : {tmp / "rescue", dir}) {
      // With names already present, `put` ran before the writer and the folders are not the
      // writer's own, so their permissions say nothing about it.
      if (!c.present.empty()) break;
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
  }
  testing::TempDir tmp;
  // A plain file stands where the parent folder should be, so making the folder fails; the line
  // then names "dir" and not "name".
  put(tmp / "rescue", "a file where the folder goes");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(write_held_events_file((tmp / "rescue" / "winfsp-events").string(), sample_file()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[RR-194] 封をしたイベントを書けない（dir）：5 件\n");
}

// Runs the stop of a drive without a real mount. A test fills the slot with `put_drive`, queues
// records with `push_records`, then takes the drive out and stops it; `files` and `open_payload`
// read back what reached the disk. The manual clock fixes the stamp in the file names, and `key_`
// is both the drive's key and the one that opens the payload.
class KeyRemoval : public ::testing::Test {
 protected:
  void SetUp() override { os::set_clock(&clock_); }
  // The handlers and the clock are process-wide and point into this fixture, so both are reset
  // before its members are destroyed.
  void TearDown() override {
    keys::set_eviction_handlers({});
    os::set_clock(nullptr);
  }

  // A drive record without a mount, holding a notebook key, in the mounted slot.
  MountedDrive& put_drive(bool with_dir = true) {
    auto d = std::make_unique<MountedDrive>();
    d->note_folder = "/vault/book/n1";
    d->note_id = "n1";
    d->notebook_id = "nb";
    d->mount_ctx = {"n1", "nb", "/vault/book/n1", "/vault/book", "enc", std::nullopt, std::string("sidebar")};
    d->shared.notebook_key = key_;
    if (with_dir) d->held_events_dir = (tmp_ / "data" / "rescue" / "winfsp-events").string();
    // Taken before the move below. The reference stays valid because only the ownership moves, but
    // it ends with the drive: do not use it after `stop_taken`.
    MountedDrive& ref = *d;
    auto slot = cell_->slot.lock_ignoring_poison();
    slot->state = DriveSlot::State::kMounted;
    slot->drive = std::move(d);
    return ref;
  }
  // The 0 in each record is a placeholder for the sequence number, which the push draws from
  // `seq_`. Files and events share that counter: 3 files and 2 events get 1 to 3, then 4 and 5.
  void push_records(MountedDrive& d, int files, int events) {
    for (int i = 0; i < files; ++i) {
      push_new_file(*d.shared.queues, seq_, {0, "/f" + std::to_string(i), "f.txt", 1, "text/plain", "r", 1});
    }
    for (int i = 0; i < events; ++i) push_rename_event(*d.shared.queues, seq_, {0, records::FolderDeleted{"/d"}});
  }
  // Takes the drive out as the eviction does (the slot then `Stopping`).
  std::unique_ptr<MountedDrive> take() {
    auto slot = cell_->slot.lock_ignoring_poison();
    slot->state = DriveSlot::State::kStopping;
    return std::move(slot->drive);
  }
  // The temporary that `take` returns lives until the end of this statement, so the drive outlasts
  // the stop and is destroyed right after it.
  void stop_taken() { stop_drive_on_key_removal(*cell_, *take()); }
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    // Iterating a folder that does not exist would throw, and several cases expect that none was
    // made.
    if (!fs::exists(events_dir())) return out;
    for (const auto& e : fs::directory_iterator(events_dir())) out.push_back(e.path());
    return out;
  }
  fs::path events_dir() { return tmp_ / "data" / "rescue" / "winfsp-events"; }
  DriveSlot::State state() { return cell_->slot.lock_ignoring_poison()->state; }
  Json open_payload(const fs::path& file) {
    const Json outer = Json::parse(testing::read_file(file));
    records::EncryptedBlob blob{outer["sealed"]["nonce"].get<std::string>(),
                                outer["sealed"]["ciphertext"].get<std::string>()};
    // The associated data is built from the id in the file itself, so decryption also proves that
    // this id is the one the payload was sealed under.
    auto plain = crypto::decrypt_blob_with_aad(blob, key_->view(),
                                               crypto::held_events_aad(outer["notebookId"].get<std::string>()));
    EXPECT_TRUE(plain.ok()) << plain.status().message();
    return plain.ok() ? Json::parse(crypto::as_text(plain->view())) : Json();
  }

  testing::TempDir tmp_;
  // The clock counts nanoseconds, hence the factor of a million; the product, about 1.7e18, still
  // fits in 64 signed bits.
  os::ManualClock clock_{kSealedAtMs * 1000000};
  std::shared_ptr<const crypto::SecretBytes> key_ =
      std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
  std::shared_ptr<DriveSlotCell> cell_ = std::make_shared<DriveSlotCell>();
  std::atomic<std::uint64_t> seq_{1};
};

TEST_F(KeyRemoval, SealsWhatTheDriveHeldIntoOneFile) {
  MountedDrive& d = put_drive();
  push_records(d, 3, 2);
  ::testing::internal::CaptureStderr();
  stop_taken();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[RR-194] 鍵が外れたドライブを停止：反映できなかったイベント 5 件を封をして保存\n");
  EXPECT_EQ(state(), DriveSlot::State::kEmpty);
  const auto written = files();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].filename(), "20240501T093000_nb_1.json");
  const Json outer = Json::parse(testing::read_file(written[0]));
  EXPECT_EQ(outer["counts"], Json::parse(R"({"newFiles":3,"renameEvents":2})"));
  EXPECT_EQ(outer["sealedAtMs"], kSealedAtMs);
  const Json payload = open_payload(written[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // The names are compared as a whole list, so a member added to or dropped from the payload fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ctx", "newFiles", "renameEvents", "v"}));
  EXPECT_EQ(payload["v"], 1);
  EXPECT_EQ(payload["ctx"].dump(),
            R"({"fileExtension":"enc","mountedSource":"sidebar","noteFolder":"/vault/book/n1","noteId":"n1",)"
            R"("notePath":null,"notebookId":"nb","notebookRoot":"/vault/book"})");
  EXPECT_EQ(
      payload["newFiles"][0].dump(),
      R"({"file_name":"f.txt","mime_type":"text/plain","res_shard_num":1,"resource_id":"r","seq":1,"size":1,"virtual_path":"/f0"})");
  // The second event carries 5, since the three files and the first event used 1 to 4.
  EXPECT_EQ(payload["renameEvents"][1].dump(), R"({"seq":5,"type":"FolderDeleted","virtual_path":"/d"})");
  // Another notebook id does not open it.
  const Json blob = outer["sealed"];
  EXPECT_FALSE(crypto::decrypt_blob_with_aad({blob["nonce"].get<std::string>(), blob["ciphertext"].get<std::string>()},
                                             key_->view(), crypto::held_events_aad("nb2"))
                   .ok());
}

TEST_F(KeyRemoval, NothingHeldNoFolderOrNoKey) {
  struct Case {
    const char* name;
    int records;
    bool with_dir;
    bool with_key;
    const char* line;
  };
  // With nothing held the stop is silent. The other two cases lose their records but must still
  // report how many, and every case has to leave the slot empty, which also readies it for the
  // next `put_drive`.
  const Case cases[] = {
      {"nothing held", 0, true, true, ""},
      {"no held-events folder", 2, false, true,
       "[RR-119] 鍵が外れたドライブを停止：置き場が無く反映できないイベント 2 件\n"},
      {"no key", 2, true, false, "[RR-194] 封の鍵が無い：反映できないイベント 2 件\n"},
  };
  for (const auto& c : cases) {
    MountedDrive& d = put_drive(c.with_dir);
    // Drops only the drive's reference; `key_` remains for the next case.
    if (!c.with_key) d.shared.notebook_key.reset();
    push_records(d, c.records, 0);
    ::testing::internal::CaptureStderr();
    stop_taken();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
    EXPECT_EQ(state(), DriveSlot::State::kEmpty) << c.name;
  }
}

// Cleanups still running are waited for without a limit, and what they queue is sealed.
TEST_F(KeyRemoval, WaitsForCleanupsAndSealsTheirRecords) {
  MountedDrive& d = put_drive();
  push_records(d, 1, 0);
  // The counter and the queues are held apart from the drive, as a cleanup still running would use
  // them, so the test can change both during the stop.
  auto cleanups = d.shared.cleanup_count;
  auto queues = d.shared.queues;
  cleanups->store(1);
  // Shared with the lambda, so the drive stays alive for as long as the asynchronous stop uses it.
  std::shared_ptr<MountedDrive> taken = take();
  auto stop = std::async(std::launch::async, [this, taken] { stop_drive_on_key_removal(*cell_, *taken); });
  for (int i = 0; i < 100; ++i) clock_.advance(std::chrono::milliseconds(20));  // 2 s of the drive's clock
  EXPECT_NE(stop.wait_for(std::chrono::milliseconds(1)), std::future_status::ready);
  EXPECT_EQ(state(), DriveSlot::State::kStopping);
  // Must come before the counter drops to 0: from then on the stop may read the queues, and a
  // later record could miss the file.
  push_rename_event(*queues, seq_, {0, records::FolderDeleted{"/late"}});
  cleanups->store(0);
  // The stop waits on the manual clock, so time has to keep moving until it ends; a single step
  // could fall before its wait begins.
  while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clock_.advance(std::chrono::milliseconds(20));
  }
  const auto written = files();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(Json::parse(testing::read_file(written[0]))["counts"], Json::parse(R"({"newFiles":1,"renameEvents":1})"));
}

// The eviction's step, installed as the program does: only a drive whose notebook lost its
// key is stopped, on the cell's pool.
TEST_F(KeyRemoval, EvictionStopsOnlyADriveWhoseKeyIsGone) {
  keys::NotebookKeyIndex index;
  keys::MasterKeyBytesCache cache;
  keys::NotebookKeyPins pins;
  // Both ids are registered so that "other" can be revoked first, which must leave the drive of
  // "nb" mounted.
  for (const char* id : {"nb", "other"}) {
    ASSERT_TRUE(keys::register_notebook_key({index, cache, pins}, id, std::string(64, 'a'), "main").ok());
  }
  keys::EvictionHandlers h;
  h.stop_drive_for_evicted_keys = [this](keys::NotebookKeyIndex& i) { stop_drive_for_evicted_keys(cell_, i); };
  keys::set_eviction_handlers(h);
  shell::Runtime runtime{1, 2};
  cell_->stop_pool = &runtime;
  push_records(put_drive(), 1, 0);
  ASSERT_TRUE(keys::revoke_notebook_key(index, cache, keys::EvictionTargets{}, "other").ok());
  EXPECT_EQ(state(), DriveSlot::State::kMounted);
  ASSERT_TRUE(keys::revoke_notebook_key(index, cache, keys::EvictionTargets{}, "nb").ok());
  // Shutting down waits for the queued stop, so the slot and the folder can be checked without
  // polling.
  runtime.shutdown();  // the stop ran on the pool
  EXPECT_EQ(state(), DriveSlot::State::kEmpty);
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace quillmar::drive
