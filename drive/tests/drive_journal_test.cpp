// Records of a mounted drive outlive a crash until the interface acknowledges them, and the
// temporary files of a crashed resource write are cleared at the next mount. Mounts for
// real through the mount command, with the application data folder under a temp folder.
#include "quillmar/drive/drive_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "drive_fixture.h"
#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/leftover_temps.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/faults.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

class DriveJournalMount : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    ::setenv("QUILLMAR_DRIVE_ROOT", (tmp_.path() / "drives").c_str(), 1);
    note_ = tmp_.path() / "book" / "notes" / "n1";
    fs::create_directories(note_);
    testing::write_file(tmp_.path() / "book" / ".notebookinfo", "{}");
    services_.mounter = fuse::make_fuse_mounter();
    keys::KeyState k{index_, cache_, pins_};
    ASSERT_TRUE(keys::register_notebook_key(k, "nb", std::string(64, 'a'), "main").ok());
  }
  void TearDown() override {
    stop_drive_at_exit(cell_);
    os::disarm_all_faults();
    ::unsetenv("QUILLMAR_DRIVE_ROOT");
  }
  Result<records::MountResult> mount(std::vector<records::ResourceMeta> metas = {}) {
    MountArgs a;
    a.note_id = "n1";
    a.note_folder = note_.string();
    a.notebook_root = (tmp_.path() / "book").string();
    a.notebook_id = "nb";
    a.file_extension = ".enc";
    a.resource_metas = std::move(metas);
    a.resource_folders.push_back({"f1", "/Docs", std::nullopt, std::string("Docs")});
    a.drive_letter = "Q";
    return mount_winfsp_drive(cell_, services_, index_, runtime_, nullptr, (tmp_.path() / "data").string(),
                              std::move(a));
  }
  DriveShared& shared() { return cell_.slot.lock_ignoring_poison()->drive->shared; }
  fs::path drive_dir() const { return tmp_.path() / "drives" / "Q"; }
  fs::path journal_dir() const { return tmp_.path() / "data" / "rescue" / "winfsp-journal"; }
  std::vector<fs::path> journals() const {
    std::vector<fs::path> out;
    if (fs::exists(journal_dir())) {
      for (const auto& e : fs::directory_iterator(journal_dir())) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir tmp_;
  fs::path note_;
  DriveServices services_;
  keys::NotebookKeyIndex index_;
  keys::MasterKeyBytesCache cache_;
  keys::NotebookKeyPins pins_;
  std::string crash_after(const char* point);
  std::vector<records::NewFileInfo> remount_and_find(const std::string& id);

  shell::Runtime runtime_{2, 4};
  DriveSlotCell cell_;
  fs::path journal_;
  std::string at_crash_;
};

// Writes Docs/new.txt through a mount and ends the run without a drain, the journal put
// back as it was on disk when the store passed `point`: as a crash there leaves it. The
// resource id the file got.
std::string DriveJournalMount::crash_after(const char* point) {
  std::atomic<bool> reached{false};
  std::string at_crash;
  fs::path journal;
  os::arm_fault_action(point, [&] {
    auto found = journals();
    if (found.size() == 1) {
      journal = found[0];
      at_crash = testing::read_file(journal);
    }
    reached = true;
  });
  EXPECT_TRUE(mount().ok());
  EXPECT_EQ(run("printf hello > '" + (drive_dir() / "Docs" / "new.txt").string() + "'"), "|0");
  testing::wait_until([&] { return reached.load(); });
  os::disarm_all_faults();
  EXPECT_FALSE(at_crash.empty()) << point;
  // The store goes on past the point and queues the file's record a moment later.
  std::vector<records::NewFileInfo> queued;
  testing::wait_until([&] { return !(queued = copy_new_files(*shared().queues)).empty(); });
  stop_drive_at_exit(cell_);
  if (at_crash.empty() || queued.size() != 1) return "";
  testing::write_file(journal, at_crash);
  journal_ = journal;
  at_crash_ = at_crash;
  return queued[0].resource_id;
}

// The next run: the interface never learnt of the file, the drive still shows it and hands
// its record over again. The new files queued.
std::vector<records::NewFileInfo> DriveJournalMount::remount_and_find(const std::string& id) {
  EXPECT_TRUE(mount().ok());
  EXPECT_EQ(run("cat '" + (drive_dir() / "Docs" / "new.txt").string() + "'"), "hello|0");
  auto files = copy_new_files(*shared().queues);
  for (const auto& f : files) {
    EXPECT_EQ(f.resource_id, id);
    EXPECT_EQ(f.file_name, "new.txt");
    EXPECT_EQ(f.virtual_path, "/docs");
  }
  return files;
}

TEST_F(DriveJournalMount, AStoredFileOutlivesACrashBeforeItsAcknowledgement) {
  const std::string id = crash_after("drive.store.announced");
  ASSERT_FALSE(id.empty());

  const auto files = remount_and_find(id);
  ASSERT_EQ(files.size(), 1u);
  const auto events = copy_rename_events(*shared().queues);
  ASSERT_EQ(events.size(), 1u);  // the folder the file went into
  EXPECT_TRUE(std::holds_alternative<records::FolderCreated>(events[0].change));
  EXPECT_EQ(journals().size(), 1u);

  // Acknowledged, the records leave the disk too.
  ack_new_files(*shared().queues, files[0].seq);
  ack_rename_events(*shared().queues, events[0].seq);
  note_journal_change(shared());
  sync_drive_journal(shared());
  EXPECT_TRUE(journals().empty());
  stop_drive_at_exit(cell_);

  // A record the interface applied before the crash does not bring a second copy.
  testing::write_file(journal_, at_crash_);
  ASSERT_TRUE(mount({{id, "new.txt", "text/plain", 5, std::string("/Docs"), 1, 1700000000000, 1700000001000}}).ok());
  EXPECT_EQ(run("ls '" + (drive_dir() / "Docs").string() + "'"), "new.txt\n|0");
  EXPECT_TRUE(copy_new_files(*shared().queues).empty());
  EXPECT_EQ(copy_rename_events(*shared().queues).size(), 1u);
}

// A crash after the encrypted file is whole but before its records were queued.
TEST_F(DriveJournalMount, AFileWholeOnDiskOutlivesACrashBeforeItsRecords) {
  const std::string id = crash_after("drive.store.written");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(remount_and_find(id).size(), 1u);
}

TEST_F(DriveJournalMount, AnUnreadableJournalIsSetAside) {
  fs::create_directories(journal_dir());
  const fs::path journal = drive_journal_path(journal_dir().string(), "nb", note_.string());
  testing::write_file(journal, "{\"v\":2,\"kind\":\"winfsp-held-events\"}");
  ASSERT_TRUE(mount().ok());
  EXPECT_TRUE(copy_new_files(*shared().queues).empty());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(testing::read_file(journal.string() + ".unreadable"), "{\"v\":2,\"kind\":\"winfsp-held-events\"}");
}

TEST_F(DriveJournalMount, TemporariesOfACrashedWriteGoAtTheNextMount) {
  const std::string hex = "0123456789abcdef";
  const fs::path shard = note_ / "res_0001";
  struct Case {
    fs::path path;
    bool removed;
  };
  const Case cases[] = {
      {shard / ("r1.enc." + hex + ".tmp"), true},
      {note_ / ("r2.enc." + hex + ".tmp"), true},
      {shard / "r1.enc", false},
      {shard / "r1.enc.123.tmp", false},
      {shard / ("r1.enc." + hex.substr(1) + ".tmp"), false},
      {shard / "r1.enc.0123456789ABCDEF.tmp", false},
      {shard / ("r1.enc." + hex + "0.tmp"), false},
      {shard / ("r1.enc." + hex + ".tmp.x"), false},
      {shard / (".enc." + hex + ".tmp"), false},
      {shard / ("notes.txt." + hex + ".tmp"), false},
      {note_ / "other" / ("r3.enc." + hex + ".tmp"), false},
  };
  for (const auto& c : cases) put(c.path);
  fs::create_directories(shard / ("d.enc." + hex + ".tmp"));
  fs::create_symlink(shard / "r1.enc", shard / ("l.enc." + hex + ".tmp"));
  ASSERT_TRUE(mount().ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(shard / ("d.enc." + hex + ".tmp")));
  EXPECT_TRUE(fs::is_symlink(shard / ("l.enc." + hex + ".tmp")));
}

}  // namespace
}  // namespace quillmar::drive
