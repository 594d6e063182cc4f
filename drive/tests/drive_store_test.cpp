// Storing a handle's contents at its end, and the rescue of contents that cannot be
// stored: as plain operations on a note folder on a real disk.
#include "quillmar/drive/drive_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/drive/drive_contents.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_delete.h"
#include "quillmar/drive/drive_rescue.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/json.h"
#include "quillmar/records/record.h"
#include "quillmar/records/text.h"
#include "quillmar/testsupport/command_host.h"

namespace quillmar::drive {
namespace {

// Small matchers in place of std::regex, whose compiler trips GCC 12's uninitialised-use
// warning in sanitizer builds.
bool is_lower_hex(std::string_view s, std::size_t n) { return s.size() == n && records::is_lower_hex(s); }
// The text of a string field in a JSON record, or "" when it has none.
std::string field_text(const std::string& record, std::string_view key) {
  // The match takes in the quote that opens the value, so a number or null under the same key
  // gives "" as a missing key does. The value runs to the next quote and escapes are not decoded,
  // which suits the hex ids this is used for.
  const std::string open = "\"" + std::string(key) + "\":\"";
  const auto at = record.find(open);
  if (at == std::string::npos) return "";
  const auto start = at + open.size();
  const auto end = record.find('"', start);
  return end == std::string::npos ? "" : record.substr(start, end - start);
}

namespace fs = std::filesystem;

// The type goes by what follows the last dot, whatever its case: "archive.tar.gz" is judged by
// "gz" alone. A name with no dot counts as an extension itself, so "md" is markdown, while a name
// ending in a dot falls back to the general binary type.
TEST(DriveStoreNames, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", "application/pdf"}, {"archive.tar.gz", "application/octet-stream"}, {"photo.JPEG", "image/jpeg"},
      {"md", "text/markdown"},           {"name.", "application/octet-stream"},          {"a.b.wav", "audio/wav"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(resource_mime_type(name), type) << name;
}

// A rescue name must be usable on a real disk whatever the drive's name was, and the number n
// keeps copies apart. With n = 1 nothing is added; from 2 on the number goes before the extension.
TEST(DriveStoreNames, RescueNames) {
  struct Case {
    std::string name;
    int n;
    std::string want;
  };
  // The 130-letter stem is cut to 120 and keeps its ".pdf". The other name ends in 24 characters
  // after its dot, yet comes back whole, since its 32 characters in all are well under the cut.
  const std::string long_stem(130, 's');
  const std::string long_ext = "archive.extension-longer-than-16";
  // The rows cover, in turn: forbidden characters turned into underscores, outer spaces and
  // trailing dots trimmed, "file" when nothing is left, and an underscore before Windows device
  // names, even with an extension. "com0" and "conin" are near misses that must stay. Folder parts
  // go for both kinds of slash, and the leading dot of ".hidden" starts no extension, so its
  // number goes at the end.
  const Case cases[] = {
      {"a:b?.txt", 1, "a_b_.txt"},
      {"  report.  ", 1, "report"},
      {"...", 1, "file"},
      {"con.txt", 1, "_con.txt"},
      {"com1", 1, "_com1"},
      {"com0", 1, "com0"},
      {"conin.txt", 1, "conin.txt"},
      {"Docs\\in/side.txt", 1, "side.txt"},
      {long_stem + ".pdf", 1, std::string(120, 's') + ".pdf"},
      {long_ext, 1, long_ext},
      {"report.pdf", 2, "report_2.pdf"},
      {"README", 2, "README_2"},
      {".hidden", 3, ".hidden_3"},
  };
  for (const auto& c : cases) EXPECT_EQ(rescue_file_name(c.name, c.n), c.want) << c.name;
  // The stamp takes nanoseconds since 1970 and writes them in UTC. A time before 1970 is held at
  // the epoch, and 1706745599 seconds is the last second of January 2024, where a slip of one
  // would change day and month.
  EXPECT_EQ(rescue_stamp(0), "19700101-000000");
  EXPECT_EQ(rescue_stamp(-5), "19700101-000000");
  EXPECT_EQ(rescue_stamp(1706745599LL * 1000000000), "20240131-235959");
}

// A notebook root holding one note with "Docs\a.txt"; a rescue folder beside it.
class DriveStore : public ::testing::Test {
 protected:
  // The order matters: the encrypted file must be on disk before the folder is listed, and the
  // listing must exist before the context is built from it. A failed assertion here keeps the test
  // body from running on a null ctx_.
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    root_ = tmp_.path() / "book";
    note_ = root_ / "notes" / "n1";
    fs::create_directories(note_);
    testing::write_file(root_ / ".notebookinfo", "{}");
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    ASSERT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(std::string("old")), (note_ / "r1.enc").string(),
                                                    key_->view(), "text/plain", "a.txt")
                    .ok());
    DriveMountInputs in;
    in.note_folder = note_.string();
    in.notebook_root = root_.string();
    in.file_extension = ".enc";
    in.rescue_dir = (tmp_.path() / "rescue").string();
    // The id "r1" ties this record to r1.enc written above, and the size 3 is the length of "old".
    // Both must change together with that file, or the index and the disk disagree from the start.
    in.resource_metas.push_back(
        {"r1", "a.txt", "text/plain", 3, std::string("/Docs"), std::nullopt, 1700000000000, 1700000001000});
    in.resource_folders.push_back({"f1", "/Docs", std::nullopt, std::string("Docs")});
    DataDirListing listing = winfsp_list_data_dir(note_.string(), 10);
    DriveShared shared;
    // The drive gets the very key the fixture holds, so plain_of can decrypt what the drive stored
    // without going through the drive.
    shared.notebook_key = key_;
    auto ctx = build_drive_context(in, listing, shared);
    ASSERT_TRUE(ctx.ok());
    ctx_ = std::move(*ctx);
  }
  // Makes a new file and leaves its handle open; nothing is stored until the test flushes or
  // cleans up. A refused create makes std::get throw, which fails the test. An empty body skips
  // the write altogether, so the handle counts as made but not written.
  std::unique_ptr<FileContext> made(const std::string& path, const std::string& body) {
    auto r = drive_create(*ctx_, path, false);
    auto ctx = std::move(std::get<DriveCreated>(r).ctx);
    if (!body.empty()) write(*ctx, body);
    return ctx;
  }
  std::unique_ptr<FileContext> opened(const std::string& path) {
    return std::move(std::get<std::unique_ptr<FileContext>>(drive_open(*ctx_, path, true)));
  }
  // Writes at offset 0 and does not truncate: a body shorter than the contents leaves their tail
  // in place. "new" over a run of "o" reads "newoo" and so on, which the large-file test relies
  // on.
  void write(FileContext& h, const std::string& body) {
    auto r = drive_write(*ctx_, h, reinterpret_cast<const std::uint8_t*>(body.data()), 0,
                         static_cast<std::uint32_t>(body.size()), false, false);
    ASSERT_TRUE(std::holds_alternative<DriveWriteResult>(r));
  }
  // Reads through a fresh handle, so it shows what the drive serves under the name now and not
  // what another open handle still holds. It returns at most 1 MiB, which is why tests of larger
  // files compare only a prefix; "!" stands for a refused read.
  std::string contents(const std::string& path) {
    auto h = opened(path);
    std::string buf(1 << 20, '\0');
    auto n = drive_read(*ctx_, *h, reinterpret_cast<std::uint8_t*>(buf.data()), 0, 1 << 20);
    if (!std::holds_alternative<std::size_t>(n)) return "!";
    buf.resize(std::get<std::size_t>(n));
    return buf;
  }
  // Taking the queues empties them, so each call shows only what came since the last one. Events
  // come before new files whatever their numbers; where the two kinds mix in another order, use
  // queued instead.
  std::vector<std::string> records() {
    auto [new_files, events] = take_drive_queues(*ctx_->shared.queues);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::to_text(e));
    for (const auto& f : new_files) out.push_back(json::to_text(f));
    return out;
  }
  // The folder need not exist until something is rescued, and iterating a missing one would throw,
  // so that case gives an empty list. The order of the entries is not fixed.
  std::vector<fs::path> rescued() {
    std::vector<fs::path> out;
    if (fs::exists(tmp_.path() / "rescue")) {
      for (const auto& e : fs::directory_iterator(tmp_.path() / "rescue")) out.push_back(e.path());
    }
    return out;
  }

  // Both queues in number order, in their text form; then emptied.
  static std::vector<std::string> queued(DriveFileSystem& ctx) {
    // Both queues draw from one run of numbers, so sorting on seq restores the order in which
    // things happened. It is static and takes the context because in the mounted tests ctx_ has
    // been moved away. The acknowledgement up to the largest number clears everything, so call it
    // when the stores under test are done.
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& e : copy_rename_events(*ctx.shared.queues)) all.emplace_back(e.seq, json::to_text(e));
    for (const auto& f : copy_new_files(*ctx.shared.queues)) all.emplace_back(f.seq, json::to_text(f));
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (auto& [seq, text] : all) out.push_back(std::move(text));
    ack_rename_events(*ctx.shared.queues, UINT64_MAX);
    ack_new_files(*ctx.shared.queues, UINT64_MAX);
    return out;
  }
  // Decrypts the file on disk directly, past the drive's index and handles, so it proves what was
  // really stored. "!" means that the file is missing or does not decrypt with the notebook key.
  std::string plain_of(const fs::path& enc) const {
    auto file = crypto::decrypt_chunk_file_at(enc.string(), key_->view());
    return file.ok() ? std::string(file->plaintext.begin(), file->plaintext.end()) : "!";
  }

  // Members are destroyed in reverse order, so the context goes before the key and the temporary
  // folder it was built on. A test that mounts the drive moves ctx_ out, and from then on it is
  // null.
  testing::TempDir tmp_;
  fs::path root_, note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  std::unique_ptr<DriveFileSystem> ctx_;
};

TEST_F(DriveStore, ANewFileBecomesAResourceOfTheNote) {
  auto h = made("\\Docs\\New.txt", "hello");
  drive_cleanup(*ctx_, *h, std::string("\\Docs\\New.txt"), false);
  // The index is keyed by the lower-case path, while the entry keeps the name as typed. A lookup
  // with "New.txt" in the key would throw here.
  const DriveEntry e = (**ctx_->files.read()).at("\\docs\\new.txt");
  EXPECT_TRUE(is_lower_hex(e.resource_id, 8)) << e.resource_id;
  EXPECT_EQ(e.enc_path, (note_ / "res_0001" / (e.resource_id + ".enc")).string());
  EXPECT_EQ(e.name, "New.txt");
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(contents("\\docs\\new.txt"), "hello");
  // A file landing in /docs is preceded by a record of that folder, with the lower number, so a
  // reader can make the folder before it places the file. The id is drawn at creation, so it is
  // spliced in from the entry.
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                R"({"seq":1,"type":"FolderCreated","virtual_path":"/docs","parent_path":"/","display_name":"Docs",)"
                R"("ancestor_display_names":{"/docs":"Docs"}})",
                R"({"seq":2,"virtual_path":"/docs","file_name":"New.txt","size":5,"mime_type":"text/plain",)"
                R"("resource_id":")" +
                    e.resource_id + R"(","res_shard_num":1})"}));
  // Two notices for one new file: the name was added, and the folder that holds it was modified.
  // They carry the path as displayed and not the lower-case key.
  EXPECT_EQ(**ctx_->change_notifications.lock(),
            (std::vector<ChangeNotification>{{"\\Docs\\New.txt", kNotifyFileName, kActionAdded},
                                             {"\\Docs", kNotifyDirName, kActionModified}}));
  // The count must be back at 0 once drive_cleanup has returned. The tests of failed stores check
  // the same, since leaving by the rescue path must lower it too.
  EXPECT_EQ(ctx_->shared.cleanup_count->load(), 0u);
  // Written or size changed no more.
  EXPECT_TRUE(std::holds_alternative<DriveStatus>(drive_set_file_size(*ctx_, *h, 0, false)));

  // At the root, an empty file: no folder record, size 0.
  auto empty = made("\\empty.txt", "");
  drive_cleanup(*ctx_, *empty, std::nullopt, false);
  // The records of the first file were already taken above, so exactly one here means that the
  // root, unlike /docs, gets no folder record.
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"("virtual_path":"/","file_name":"empty.txt","size":0)"), std::string::npos) << r[0];
}

// A flush (the close of one descriptor) stores what the handle holds and leaves it open:
// what it changes afterwards updates the resource it made, and its end stores only what
// was not stored yet.
TEST_F(DriveStore, AFlushStoresTheContentsAndTheHandleGoesOn) {
  auto h = made("\\new.txt", "one");
  EXPECT_TRUE(handle_has_changes(*h));
  EXPECT_TRUE(drive_flush(*ctx_, *h));
  EXPECT_FALSE(handle_has_changes(*h));
  // This copy of the entry is kept on purpose: its path and id are used again after the second
  // store, to show that the same encrypted file was rewritten and the same resource updated.
  const DriveEntry e = (**ctx_->files.read()).at("\\new.txt");
  EXPECT_EQ(plain_of(e.enc_path), "one");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"("file_name":"new.txt","size":3)"), std::string::npos) << r[0];
  EXPECT_TRUE(drive_flush(*ctx_, *h));  // nothing changed: nothing stored again
  EXPECT_TRUE(records().empty());

  // "two" is as long as "one", so the write at offset 0 replaces it fully and the new size is
  // again 3.
  write(*h, "two");
  EXPECT_TRUE(handle_has_changes(*h));
  drive_cleanup(*ctx_, *h, std::nullopt, false);
  EXPECT_EQ(plain_of(e.enc_path), "two");
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], R"({"seq":2,"type":"FileContentUpdated","resource_id":")" + e.resource_id +
                      R"(","old_name":"new.txt","old_folder":"/","new_size":3})");
  EXPECT_EQ((**ctx_->files.read()).size(), 2u);  // a.txt and new.txt: no second resource
  EXPECT_EQ(ctx_->shared.cleanup_count->load(), 0u);

  // A file only made (as a shell's "> file" before the command writes) waits for its end.
  auto touched = made("\\touched.txt", "");
  // False means only that nothing was stored. The record must come at cleanup instead, so that a
  // file about to be written is not announced first as an empty one.
  EXPECT_FALSE(drive_flush(*ctx_, *touched));
  EXPECT_TRUE(records().empty());
  drive_cleanup(*ctx_, *touched, std::nullopt, false);
  EXPECT_EQ(records().size(), 1u);

  // A flush that cannot store leaves the contents to the end, which rescues them.
  auto failed = made("\\gone.txt", "kept");
  // Taking away the whole note folder makes the store fail. The flush must neither drop the
  // changes nor rescue them, as the handle is still open and a later attempt could succeed; a
  // rescue here and another at the end would leave two copies.
  fs::remove_all(note_);
  EXPECT_FALSE(drive_flush(*ctx_, *failed));
  EXPECT_TRUE(handle_has_changes(*failed));
  EXPECT_TRUE(rescued().empty());
  drive_cleanup(*ctx_, *failed, std::nullopt, false);
  const auto copies = rescued();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), "kept");
}

// The shard state is set to folder 3 with 4999 files. The first file is the 5000th and still goes
// into res_0003; the second finds it full, so the number steps to 4 and the fill starts again at
// 1.
TEST_F(DriveStore, ShardFoldersFillUpInTurn) {
  **ctx_->shard.lock() = {3, 4999};
  auto a = made("\\a.bin", "1");
  drive_cleanup(*ctx_, *a, std::nullopt, false);
  auto b = made("\\b.bin", "2");
  drive_cleanup(*ctx_, *b, std::nullopt, false);
  EXPECT_EQ(fs::path((**ctx_->files.read()).at("\\a.bin").enc_path).parent_path().filename(), "res_0003");
  EXPECT_EQ(fs::path((**ctx_->files.read()).at("\\b.bin").enc_path).parent_path().filename(), "res_0004");
  const DriveShardState state = **ctx_->shard.lock();
  EXPECT_EQ(state.number, 4u);
  EXPECT_EQ(state.fill, 1u);
  auto r = records();
  // Both files lie at the root, so there are no folder records and the last record is that of
  // b.bin.
  EXPECT_NE(r.back().find(R"("mime_type":"application/octet-stream")"), std::string::npos);
  EXPECT_NE(r.back().find(R"("res_shard_num":4)"), std::string::npos);
}

TEST_F(DriveStore, AChangedResourceIsReplacedInPlace) {
  auto reader = opened("\\docs\\a.txt");
  drive_cleanup(*ctx_, *reader, std::nullopt, false);  // nothing changed: nothing happens
  EXPECT_TRUE(records().empty());
  auto h = opened("\\docs\\a.txt");
  write(*h, "newer");
  drive_cleanup(*ctx_, *h, std::string("\\Docs\\a.txt"), false);
  // The number is 1 although a reader was closed before: a handle without changes must not use up
  // a number. The new size is 5 because "newer" covers all 3 bytes of "old" and runs 2 beyond.
  EXPECT_EQ(
      records(),
      (std::vector<std::string>{
          R"({"seq":1,"type":"FileContentUpdated","resource_id":"r1","old_name":"a.txt","old_folder":"/docs","new_size":5})"}));
  // An update keeps the resource's own file where it was, in the note folder itself; the shard
  // folders are for newly made resources.
  EXPECT_EQ((**ctx_->files.read()).at("\\docs\\a.txt").enc_path, (note_ / "r1.enc").string());
  EXPECT_EQ((**ctx_->files.read()).at("\\docs\\a.txt").size, 5u);
  EXPECT_EQ(contents("\\docs\\a.txt"), "newer");
  EXPECT_TRUE(rescued().empty());
}

TEST_F(DriveStore, WhatCannotBeStoredIsRescued) {
  // Deleted while still open: the edits go to the rescue folder, readable by the owner only.
  auto h = opened("\\docs\\a.txt");
  write(*h, "edited");
  // The handle outlives its file: once the entry is gone there is no resource to update, and
  // storing the edits as a new one would bring back a deleted file. The deletion's own records are
  // dropped next, so the check after cleanup sees only what cleanup adds.
  ASSERT_EQ(drive_remove(*ctx_, "\\Docs\\a.txt", false), std::nullopt);
  records();
  drive_cleanup(*ctx_, *h, std::nullopt, false);
  EXPECT_TRUE(records().empty());
  auto copies = rescued();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy_name = copies[0].filename().string();  // YYYYMMDD-HHMMSS_a.txt
  // The stamp is 8 digits, a dash and 6 digits, 15 characters in all; "_a.txt" adds 6, which gives
  // 21. The time itself is not fixed, so only the shape is checked.
  EXPECT_TRUE(copy_name.size() == 21 && records::all_ascii_digits(copy_name.substr(0, 8)) && copy_name[8] == '-' &&
              records::all_ascii_digits(copy_name.substr(9, 6)) && copy_name.substr(15) == "_a.txt")
      << copy_name;
  EXPECT_EQ(testing::read_file(copies[0]), "edited");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.path() / "rescue").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A note folder outside the notebook root takes no new files, in memory or in a spool.
  ctx_->notebook_root = (tmp_.path() / "elsewhere").string();
  auto small = made("\\n.txt", "x");
  drive_cleanup(*ctx_, *small, std::nullopt, false);
  auto big = made("\\big.bin", "");
  // One byte over the memory limit moves the contents into a spool file. Writing "head" afterwards
  // leaves the rest as zero bytes, so the fifth byte of the rescued copy is checked to be a NUL.
  ASSERT_TRUE(std::holds_alternative<DriveFileInfo>(drive_set_file_size(*ctx_, *big, kMemoryBufferLimit + 1, false)));
  write(*big, "head");
  drive_cleanup(*ctx_, *big, std::nullopt, false);
  EXPECT_FALSE((**ctx_->files.read()).contains("\\n.txt"));
  copies = rescued();
  // The copy of a.txt from above is still there, and n.txt and big.bin join it.
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) {
    if (c.filename().string().ends_with("big.bin")) {
      EXPECT_EQ(fs::file_size(c), kMemoryBufferLimit + 1);
      EXPECT_EQ(testing::read_file(c).substr(0, 5), std::string("head") + '\0');
    }
  }
  EXPECT_EQ(ctx_->shared.cleanup_count->load(), 0u);

  // Without a rescue folder a spool keeps its plain file; memory has nowhere to go.
  ctx_->rescue_dir.reset();
  auto spooled = made("\\s.bin", "");
  ASSERT_TRUE(
      std::holds_alternative<DriveFileInfo>(drive_set_file_size(*ctx_, *spooled, kMemoryBufferLimit + 1, false)));
  drive_cleanup(*ctx_, *spooled, std::nullopt, false);
  EXPECT_EQ(rescued().size(), 3u);
  std::vector<fs::path> kept;
  // The spool file is found by its size alone. The earlier big.bin had the same size, so a count
  // of exactly 1 also shows that its spool file did not stay behind after its rescue.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "spool")) {
    if (e.is_regular_file() && e.file_size() == kMemoryBufferLimit + 1) kept.push_back(e.path());
  }
  EXPECT_EQ(kept.size(), 1u);
}

TEST_F(DriveStore, AFailedReplacementOfALargeResourceKeepsBoth) {
  // An old version too large to be backed up in memory, and new contents in the spool.
  const std::string old_plain(kMemoryBufferLimit, 'o');
  const fs::path enc = note_ / "r1.enc";
  ASSERT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(old_plain), enc.string(), key_->view(), "text/plain",
                                                  "a.txt")
                  .ok());
  // Guards the setup: if the limit were raised above this file's size, the replacement could keep
  // the old version in memory and the test would no longer reach the case it is for.
  ASSERT_GT(fs::file_size(enc), os::kReplaceBackupLimit);
  (**ctx_->files.write()).at("\\docs\\a.txt").size = old_plain.size();
  // The file was rewritten behind the drive's back, so the index was given the new size by hand;
  // it would otherwise still say 3. These bytes are the reference for "untouched" after each
  // failure.
  const std::string old_enc = testing::read_file(enc);
  struct Case {
    const char* point;
    int err;
  };
  // A rename that cannot be retried, and a temporary file that cannot be flushed.
  const Case cases[] = {{"atomic_replace.rename", EXDEV}, {"atomic_replace.tmp_sync", EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    auto h = opened("\\docs\\a.txt");
    write(*h, "new");
    // Growing the file to one byte over the limit puts the new contents in the spool, with the old
    // text after the first three bytes. The fault is armed only after this, so that it hits the
    // replacement at cleanup and no earlier step.
    ASSERT_TRUE(std::holds_alternative<DriveFileInfo>(drive_set_file_size(*ctx_, *h, kMemoryBufferLimit + 1, false)));
    os::arm_fault_errno(c.point, c.err, 1);
    drive_cleanup(*ctx_, *h, std::nullopt, false);
    // Disarmed before the checks, as a fault left armed could disturb them or the next round.
    os::disarm_all_faults();

    // Compared inside EXPECT_TRUE so that a failure does not print two very large strings.
    EXPECT_TRUE(testing::read_file(enc) == old_enc);
    EXPECT_EQ(contents("\\docs\\a.txt").substr(0, 4), "oooo");
    std::vector<std::string> in_note;
    for (const auto& e : fs::recursive_directory_iterator(note_)) in_note.push_back(e.path().filename().string());
    // Only the old file may be left: a temporary file of the failed replacement would show up in
    // this list.
    EXPECT_EQ(in_note, std::vector<std::string>{"r1.enc"});
    EXPECT_TRUE(records().empty());
    EXPECT_EQ((**ctx_->files.read()).at("\\docs\\a.txt").size, old_plain.size());
    EXPECT_EQ(ctx_->shared.cleanup_count->load(), 0u);
    auto copies = rescued();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::file_size(copies[0]), kMemoryBufferLimit + 1);
    EXPECT_EQ(testing::read_file(copies[0]).substr(0, 5), "newoo");
    // Removed so that the next case again expects exactly one copy.
    fs::remove(copies[0]);
  }
  // Counted after the loop, when the handles of both rounds are gone. Their contents were rescued,
  // so no plain file may remain in the spool.
  std::size_t spooled = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "spool" / "w")) spooled += e.is_regular_file();
  EXPECT_EQ(spooled, 0u);
}

TEST_F(DriveStore, ProgramsStoreThroughTheMount) {
  // The mount takes over the context, so ctx_ is null from here on and the tests reach the state
  // through m.volume->context().
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& ctx = m.volume->context();
  const std::string& d = m.d;
  auto events = [&ctx] { return queued(ctx); };
  const fs::path photo = tmp_.path() / "photo.jpg";
  testing::write_file(photo, std::string(3000, 'p'));

  // run returns what the command printed, then "|" and its exit status. cmp prints nothing when
  // the files are equal, so "|0" means that the copy reads back byte for byte.
  ASSERT_EQ(
      run("cp '" + photo.string() + "' " + d + "/Docs/New.jpg && cmp '" + photo.string() + "' " + d + "/Docs/New.jpg"),
      "|0");
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], R"({"seq":1,"type":"FolderCreated","virtual_path":"/docs","parent_path":"/","display_name":"Docs",)"
                  R"("ancestor_display_names":{"/docs":"Docs"}})");
  const std::string id = field_text(e[1], "resource_id");
  ASSERT_TRUE(is_lower_hex(id, 8)) << e[1];
  EXPECT_EQ(e[1], R"({"seq":2,"virtual_path":"/docs","file_name":"New.jpg","size":3000,"mime_type":"image/jpeg",)"
                  R"("resource_id":")" +
                      id + R"(","res_shard_num":1})");
  auto header = crypto::read_chunk_file_header_at((note_ / "res_0001" / (id + ".enc")).string(), key_->view());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->version, 4);
  EXPECT_EQ(ctx.shared.cleanup_count->load(), 0u);

  ASSERT_EQ(run("touch " + d + "/empty.txt && stat -c %s " + d + "/empty.txt"), "0\n|0");
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NE(e[0].find(R"("virtual_path":"/","file_name":"empty.txt","size":0,"mime_type":"text/plain")"),
            std::string::npos);

  // An existing resource is replaced in place, then appended to.
  testing::write_file(tmp_.path() / "other.txt", "other");
  // The copy and the append each open and close the file, so there are two stores and two records.
  // Their numbers 4 and 5 follow the 3 taken by empty.txt.
  EXPECT_EQ(run("cp '" + (tmp_.path() / "other.txt").string() + "' " + d + "/Docs/a.txt && printf X >> " + d +
                "/Docs/a.txt && cat " + d + "/Docs/a.txt"),
            "otherX|0");
  // Each change tells the file's new size: the copy's 5 bytes, then 6 with the appended one.
  const std::string updated =
      R"(,"type":"FileContentUpdated","resource_id":"r1","old_name":"a.txt","old_folder":"/docs","new_size":)";
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"seq":4)" + updated + "5}", R"({"seq":5)" + updated + "6}"}));

  // A descriptor follows its file through a rename: the close stores under the new name.
  const int fd = ::open(m.at("Docs/a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "moved", 5, 0), 5);
  // The rename happens between write and close, so the close must look up the file's present place
  // and not the path it was opened with. "moved" covers the first 5 bytes of "otherX", which
  // leaves "movedX". The move has number 6 and the store 7.
  ASSERT_EQ(::rename(m.at("Docs/a.txt").c_str(), m.at("Moved.txt").c_str()), 0);
  ::close(fd);
  // Reading first also makes sure that the close's store is finished before the records are taken.
  EXPECT_EQ(run("cat " + d + "/Moved.txt"), "movedX|0");
  e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0].find(R"("type":"FileMoved","resource_id":"r1","new_folder":"/")"), std::string::npos) << e[0];
  EXPECT_EQ(
      e[1],
      R"({"seq":7,"type":"FileContentUpdated","resource_id":"r1","old_name":"Moved.txt","old_folder":"/","new_size":6})");

  // A file still open when the drive stops keeps its changes.
  const int held = ::open(m.at("Moved.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::pwrite(held, "kept!", 5, 0), 5);
  // The unmount comes while the descriptor is still open, so it must store the changes itself; the
  // later close has no drive to reach.
  m.host->unmount();
  ::close(held);
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"({"seq":8,"type":"FileContentUpdated","resource_id":"r1","old_name":"Moved.txt","old_folder":"/","new_size":6})"}));
  // The mount is gone, so the contents are read by the plain operations on the context, which the
  // volume still holds. "kept!" over "movedX" gives "kept!X".
  auto reader = std::get<std::unique_ptr<FileContext>>(drive_open(ctx, "\\moved.txt", false));
  std::string buf(64, '\0');
  auto n = drive_read(ctx, *reader, reinterpret_cast<std::uint8_t*>(buf.data()), 0, 64);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(n));
  EXPECT_EQ(buf.substr(0, std::get<std::size_t>(n)), "kept!X");
}

TEST_F(DriveStore, SavesByRenameAndLargeFilesThroughTheMount) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& ctx = m.volume->context();
  const std::string& d = m.d;
  // A save by rename (sed writes a new file and renames it over the old one) keeps the
  // resource: its id, type and name stay, only its contents change.
  ASSERT_EQ(run("printf 'a line' > " + d + "/doc.txt && sed -i s/a/b/ " + d + "/doc.txt && cat " + d + "/doc.txt"),
            "b line|0");
  auto all = queued(ctx);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find(R"("file_name":"doc.txt","size":6,"mime_type":"text/plain")"), std::string::npos) << all[0];
  const std::string doc = field_text(all[0], "resource_id");
  // Two records remain, yet the second has number 3. Numbers rise but may leave gaps, as when
  // sed's temporary file ends up as the contents of doc.txt, so a reader must not expect them to
  // be consecutive.
  EXPECT_EQ(all[1], R"({"seq":3,"type":"FileContentUpdated","resource_id":")" + doc +
                        R"(","old_name":"doc.txt","old_folder":"/","new_size":6})");
  // sed changes the first "o" of "old". The contents have no newline, so the name printed by ls
  // follows at once; it is the only one, so no temporary name is left in the folder.
  ASSERT_EQ(run("sed -i s/o/O/ " + d + "/Docs/a.txt && cat " + d + "/Docs/a.txt && ls " + d + "/Docs"), "Olda.txt\n|0");
  all = queued(ctx);
  // The folder is told once more as sed's new file lands in it, as for any new file there.
  ASSERT_EQ(all.size(), 2u) << all.back();
  EXPECT_NE(all[0].find(R"("type":"FolderCreated","virtual_path":"/docs")"), std::string::npos) << all[0];
  EXPECT_EQ(
      all[1],
      R"({"seq":6,"type":"FileContentUpdated","resource_id":"r1","old_name":"a.txt","old_folder":"/docs","new_size":3})");
  auto header = crypto::read_chunk_file_header_at((note_ / "r1.enc").string(), key_->view());
  ASSERT_TRUE(header.ok());
  // The type and name in the header must be those of the resource. Contents that merely moved over
  // from sed's file would carry its temporary name.
  EXPECT_EQ(header->mime, "text/plain");
  EXPECT_EQ(header->original_name, "a.txt");
  EXPECT_EQ(plain_of(note_ / "r1.enc"), "Old");
  // No encrypted file of sed's own new files is left beside the resources: doc.txt's alone.
  EXPECT_EQ(run("ls " + (note_ / "res_0001").string() + " | wc -l"), "1\n|0");

  // Beyond the memory limit the contents go through the spool.
  const fs::path big = tmp_.path() / "big.bin";
  // 73400320 bytes are 70 MiB. Random bytes make a lost, repeated or swapped part show up in cmp,
  // which equal bytes would hide.
  ASSERT_EQ(run("head -c 73400320 /dev/urandom > '" + big.string() + "'"), "|0");
  EXPECT_EQ(run("cp '" + big.string() + "' " + d + "/big.bin && cmp '" + big.string() + "' " + d + "/big.bin"), "|0");
  EXPECT_EQ(ctx.shared.cleanup_count->load(), 0u);

  // The next program finds what the last one closed, however soon it asks.
  EXPECT_EQ(run("for i in $(seq 300); do printf v$i > " + d + "/loop.txt; [ \"$(cat " + d +
                "/loop.txt)\" = v$i ] || echo lost $i; done"),
            "|0");
  // Each round can only match if it sees the one before: x4 becomes x5 only when x4 is there. One
  // lost save would therefore break all the rounds after it as well.
  EXPECT_EQ(run("printf x0 > " + d + "/s.txt; for i in $(seq 200); do sed -i s/x$((i-1))/x$i/ " + d +
                "/s.txt; grep -qx x$i " + d + "/s.txt || echo lost $i; done"),
            "|0");
  // A file renamed while open and closed after: the next open under its new name waits
  // for that close's store too, however soon it comes.
  testing::write_file(tmp_.path() / "v0", "v0");
  ASSERT_EQ(run("cp '" + (tmp_.path() / "v0").string() + "' " + d + "/r0.txt"), "|0");
  int lost = 0;
  // Each round opens the file under the last name, writes, renames and closes, then reads at once
  // under the new name. The bodies do not get shorter, from "v1" to "v200", so writing at offset 0
  // without truncating leaves no old tail. Misses are counted, so one failure does not end the
  // loop.
  for (int i = 1; i <= 200; ++i) {
    const std::string from = m.at("r" + std::to_string(i - 1) + ".txt");
    const std::string to = m.at("r" + std::to_string(i) + ".txt");
    const std::string body = "v" + std::to_string(i);
    const int fd = ::open(from.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    ::close(fd);
    lost += testing::read_file(to) == body ? 0 : 1;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(DriveStore, TwoHandlesOfOneNewNameGiveTwoResources) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& ctx = m.volume->context();
  const std::string bodies[] = {"first", "second!"};
  // One body through one descriptor, opened with `flags` on the new name.
  auto store = [&](const std::string& path, int flags, const std::string& body) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    // close is called first, so the descriptor is released even after a short write. Failure is
    // returned and not asserted, as this also runs on the second thread.
    return ::close(fd) == 0 && wrote;
  };
  struct Case {
    const char* name;
    int flags;
    bool at_once;  // two threads racing, else two descriptors open together and closed in turn
  };
  // With both descriptors open before either is closed, nothing is stored yet under the name, so
  // even two exclusive creates succeed. The racing pair truncates because a late open may find the
  // other's stored file: "first" written over "second!" without truncating would read "firstd!".
  const Case cases[] = {{"Docs/same.txt", O_CREAT, false},
                        {"Docs/excl.txt", O_CREAT | O_EXCL, false},
                        {"Docs/race.txt", O_CREAT | O_TRUNC, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m.at(c.name);
    if (c.at_once) {
      // Each thread sets its own element, and both are read only after the join.
      bool ok[2] = {false, false};
      std::thread other([&] { ok[1] = store(path, c.flags, bodies[1]); });
      ok[0] = store(path, c.flags, bodies[0]);
      other.join();
      ASSERT_TRUE(ok[0] && ok[1]);
    } else {
      const int one = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags, 0644);
      const int two = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags, 0644);
      ASSERT_GE(one, 0);
      ASSERT_GE(two, 0);
      ASSERT_EQ(::write(one, bodies[0].data(), bodies[0].size()), 5);
      ASSERT_EQ(::write(two, bodies[1].data(), bodies[1].size()), 7);
      ::close(one);
      ::close(two);
    }
    const std::string shown = run("cat '" + path + "'");  // waits for both stores

    // Both stored, each once, as its own resource; the name shows one of them. When one
    // thread's store ends before the other's open, that open finds the file and replaces it.
    std::vector<std::string> stored;
    std::vector<std::string> ids;
    std::vector<std::string> updated;
    int folder_records = 0;
    for (const auto& r : queued(ctx)) {
      if (r.find(R"("type":"FolderCreated","virtual_path":"/docs")") != std::string::npos) {
        ++folder_records;
      } else if (r.find(R"("type":"FileContentUpdated")") != std::string::npos) {
        updated.push_back(field_text(r, "resource_id"));
      } else {
        ids.push_back(field_text(r, "resource_id"));
        ASSERT_TRUE(is_lower_hex(ids.back(), 8)) << r;
        stored.push_back(plain_of(note_ / "res_0001" / (ids.back() + ".enc")));
        // A replaced file holds the later contents; its record tells the size it was made with.
        if (!c.at_once) {
          EXPECT_NE(r.find(R"("size":)" + std::to_string(stored.back().size()) + ","), std::string::npos) << r;
        }
      }
    }
    // Each new file in /docs brings its own folder record, while an update of an existing file
    // brings none, so the two counts match whichever way the race went.
    EXPECT_EQ(folder_records, static_cast<int>(ids.size()));
    // Either store may finish first, so the order of the records is not fixed. Sorting puts
    // "first" before "second!", as in bodies.
    std::sort(stored.begin(), stored.end());
    if (ids.size() == 1 && c.at_once) {
      EXPECT_EQ(updated, ids);
      EXPECT_TRUE(stored[0] == bodies[0] || stored[0] == bodies[1]) << stored[0];
    } else {
      ASSERT_EQ(ids.size(), 2u);
      EXPECT_NE(ids[0], ids[1]);
      EXPECT_TRUE(updated.empty());
      EXPECT_EQ(stored, (std::vector<std::string>{bodies[0], bodies[1]}));
    }
    // Turns "Docs/same.txt" into "\Docs\same.txt"; node_key then gives the form under which the
    // index holds it.
    std::string key = "\\" + std::string(c.name);
    std::replace(key.begin(), key.end(), '/', '\\');
    const DriveEntry entry = (**ctx.files.read()).at(m.volume->node_key(key));
    // Whichever resource holds the name, it must be one of those announced, and what cat printed
    // must be its contents, so the index and the mount agree on the winner.
    EXPECT_NE(std::find(ids.begin(), ids.end(), entry.resource_id), ids.end()) << entry.resource_id;
    EXPECT_EQ(shown, plain_of(entry.enc_path) + "|0");
  }
  EXPECT_EQ(ctx.shared.cleanup_count->load(), 0u);
}

// The kernel's lookup misses the name, then another handle's release stores it before the
// create arrives (the fault point stands in for that release): the open goes on as open(2)
// would on the name as it stands.
TEST_F(DriveStore, ACreateThatFindsTheNameStoredMeanwhileOpensTheStoredFile) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& ctx = m.volume->context();
  struct Case {
    const char* name;
    int flags;
    int err;            // of the open
    const char* shown;  // the contents after "mine" is written at the start
  };
  // Truncating leaves only "mine". Without it, "mine" covers the first 4 bytes of "stored-early"
  // and leaves "mineed-early". The exclusive create must fail, as the name exists by then, and the
  // stored file stays as it was.
  const Case cases[] = {{"trunc.txt", O_CREAT | O_TRUNC, 0, "mine"},
                        {"keep.txt", O_CREAT, 0, "mineed-early"},
                        {"excl.txt", O_CREAT | O_EXCL, EEXIST, "stored-early"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drive_path = std::string("\\Docs\\") + c.name;
    std::atomic<bool> fired{false};
    os::arm_fault_action("drive.create.file", [&] {
      // The action creates a file itself and could come through the same point again. Setting the
      // flag before that create makes it run once, and it is atomic because the mount may call
      // from other threads.
      if (fired.exchange(true)) return;
      auto made = drive_create(ctx, drive_path, false);
      auto h = std::move(std::get<DriveCreated>(made).ctx);
      const std::string early = "stored-early";
      (void)drive_write(ctx, *h, reinterpret_cast<const std::uint8_t*>(early.data()), 0,
                        static_cast<std::uint32_t>(early.size()), false, false);
      drive_cleanup(ctx, *h, std::nullopt, false);
    });
    const std::string path = m.at(std::string("Docs/") + c.name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags, 0644);
    // errno is saved straight after the open, before another call can change it. The action is
    // then disarmed ahead of the assertions, since a failed one leaves this scope while the action
    // still refers to its locals.
    const int err = fd < 0 ? errno : 0;
    os::disarm_all_faults();
    ASSERT_EQ(err, c.err);
    if (fd >= 0) {
      ASSERT_EQ(::write(fd, "mine", 4), 4);
      ASSERT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(run("cat '" + path + "'"), std::string(c.shown) + "|0");

    // One resource, made by the first store and updated by the open's.
    std::vector<std::string> made;
    std::vector<std::string> updated;
    for (const auto& r : queued(ctx)) {
      if (r.find(R"("type":"FileContentUpdated")") != std::string::npos) {
        updated.push_back(field_text(r, "resource_id"));
      } else if (r.find(R"("type":"FolderCreated")") == std::string::npos) {
        made.push_back(field_text(r, "resource_id"));
      }
    }
    ASSERT_EQ(made.size(), 1u);
    // A successful open writes to the resource that the action made, so the same id appears as
    // updated; a second new id would mean that the create had gone ahead beside it. The refused
    // open updates nothing.
    EXPECT_EQ(updated, c.err == 0 ? made : std::vector<std::string>{});
  }
  EXPECT_EQ(ctx.shared.cleanup_count->load(), 0u);
}

TEST_F(DriveStore, WhatCannotBeStoredThroughTheMountIsKeptOrAnnounced) {
  // No rescue folder can be made, and the note takes no new files.
  testing::CommandHost app([](shell::StateRegistry&) {}, [](shell::CommandTable&) {});
  // "blocker" is a plain file, so no folder can be made beneath it and the rescue fails. All three
  // settings must be in place before the context is moved into the mount.
  testing::write_file(tmp_.path() / "blocker", "");
  ctx_->rescue_dir = (tmp_.path() / "blocker" / "rescue").string();
  ctx_->notebook_root = (tmp_.path() / "elsewhere").string();
  ctx_->app_handle = app.app.get();
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& ctx = m.volume->context();
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* kind;
  };
  // Contents beyond the memory limit keep the spool's plain file; memory has nowhere to go.
  const Case cases[] = {{"big.bin", 73400320, "temp"}, {"small.txt", 5, "none"}};
  for (const auto& c : cases) {
    const fs::path source = tmp_.path() / c.name;
    ASSERT_EQ(run("head -c " + std::to_string(c.size) + " /dev/urandom > '" + source.string() + "'"), "|0");
    // The commands are joined by ";", so the check runs whatever cp returned. The printed 1 is the
    // status of "test -e": contents that were not stored must leave no name on the drive.
    EXPECT_EQ(
        run("cp '" + source.string() + "' " + m.d + "/" + c.name + "; test -e " + m.d + "/" + c.name + "; echo $?"),
        "1\n|0")
        << c.name;
  }
  EXPECT_EQ(ctx.shared.cleanup_count->load(), 0u);
  EXPECT_TRUE(queued(ctx).empty());
  // Unmounted before the output is read, so the events of both cases are complete.
  m.host->unmount();

  std::istringstream lines(app.out.str());
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // The events must come in the order of the cases. This stops at a surplus line before cases is
    // indexed past its end, and the count after the loop catches a missing one.
    ASSERT_LT(i, std::size(cases)) << line;
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto event = json::parse(line);
    ASSERT_TRUE(event.ok()) << line;
    EXPECT_EQ((*event)["event"], "resource-encrypt-error");
    EXPECT_EQ((*event)["window"], "*");
    const Json& payload = (*event)["payload"];
    EXPECT_EQ(payload["kind"], c.kind);
    EXPECT_EQ(payload["notebookRoot"], (tmp_.path() / "elsewhere").string());
    EXPECT_EQ(line.find(c.name), std::string::npos);  // the name only inside the seal
    auto open = crypto::decrypt_blob({payload["sealed"]["nonce"], payload["sealed"]["ciphertext"]}, key_->view());
    ASSERT_TRUE(open.ok());
    auto sealed = json::parse(std::string(reinterpret_cast<const char*>(open->view().data()), open->view().size()));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ((*sealed)["fileName"], c.name);
    // Nothing was kept of the small file, so its path is null and there is no file to compare.
    if (std::string(c.kind) == "none") {
      EXPECT_TRUE((*sealed)["path"].is_null());
      continue;
    }
    // For the large file the sealed path must lead to a plain copy equal to the source, with no
    // access for group or others.
    const std::string kept = (*sealed)["path"];
    EXPECT_EQ(run("cmp '" + (tmp_.path() / c.name).string() + "' '" + kept + "'"), "|0");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_EQ(i, std::size(cases));
}

TEST_F(DriveStore, TheEventSealsNameAndPath) {
  struct Case {
    const char* kind;
    std::optional<std::string> path;
    std::string sealed;
  };
  const Case cases[] = {{"rescued", std::string("/r/x.txt"), R"({"fileName":"x.txt","path":"/r/x.txt"})"},
                        {"none", std::nullopt, R"({"fileName":"x.txt","path":null})"}};
  for (const auto& c : cases) {
    // The kind and the notebook root stay readable, so a receiver can act on them without the key.
    // The file name and path go only inside the seal, where a missing path is an explicit null and
    // not a left-out field.
    auto payload = json::parse(resource_encrypt_error_payload(c.kind, "x.txt", c.path, "/book", key_.get()));
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ((*payload)["kind"], c.kind);
    EXPECT_EQ((*payload)["notebookRoot"], "/book");
    auto blob = json::to_text(*payload).find("x.txt");
    EXPECT_EQ(blob, std::string::npos);  // no name in plain text
    crypto::EncryptedBlob sealed{(*payload)["sealed"]["nonce"], (*payload)["sealed"]["ciphertext"]};
    auto open = crypto::decrypt_blob(sealed, key_->view());
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(open->view().data()), open->view().size()), c.sealed);
  }
  // Without a key nothing can be sealed, so the field is null and the event still tells its kind
  // and notebook.
  auto unsealed = json::parse(resource_encrypt_error_payload("none", "x.txt", std::nullopt, "/book", nullptr));
  ASSERT_TRUE(unsealed.ok());
  EXPECT_TRUE((*unsealed)["sealed"].is_null());
}

}  // namespace
}  // namespace quillmar::drive
