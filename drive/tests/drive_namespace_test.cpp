// Creating folders and files, emptying at open, and renames and moves with their change
// records: first as plain operations on a namespace, then through a real FUSE mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/drive/drive_contents.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/record.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

DriveEntry entry(std::string name, std::string id) {
  DriveEntry e;
  e.name = std::move(name);
  e.resource_id = std::move(id);
  e.enc_path = "/note/" + e.resource_id + ".enc";
  e.modified = e.created = filetime_from_ms(1700000000000);
  return e;
}

// A namespace without encrypted files: what creation and renames work on.
class DriveNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<DriveFileSystem>();
    folders()["\\docs"] = "Docs";
    folders()["\\docs\\sub"] = "Sub";
    folders()["\\photos"] = "Photos";
    folders()["\\x"] = "x";
    folders()["\\x\\docs"] = "Docs";
    files()["\\a.txt"] = entry("a.txt", "ra");
    files()["\\y.txt"] = entry("y.txt", "ry");
    files()["\\docs\\a.txt"] = entry("A.txt", "rda");
    files()["\\docs\\sub\\b.txt"] = entry("b.txt", "rdb");
    files()["\\ab"] = entry("ab", "rab");
  }
  FolderMap& folders() { return **ctx_->folders.write(); }
  FileMap& files() { return **ctx_->files.write(); }
  // The queued change records in their text form, then emptied.
  std::vector<std::string> records() {
    auto [new_files, events] = take_drive_queues(*ctx_->shared.queues);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::to_text(e));
    return out;
  }
  std::vector<ChangeNotification> notes() {
    auto taken = take_change_notifications(ctx_->change_notifications);
    return taken ? *taken : std::vector<ChangeNotification>{};
  }
  std::variant<DriveCreated, DriveStatus> create(const std::string& path, bool dir) {
    return drive_create(*ctx_, path, dir);
  }
  static std::string status_of(const std::variant<DriveCreated, DriveStatus>& r) {
    return std::holds_alternative<DriveStatus>(r) ? std::to_string(errno_of(std::get<DriveStatus>(r))) : "ok";
  }

  std::unique_ptr<DriveFileSystem> ctx_;
};

TEST_F(DriveNamespace, RefusedFileNamesInAnyCase) {
  struct Case {
    const char* path;
    bool dir;
    std::string want;
  };
  const std::string denied = std::to_string(EACCES);
  const Case cases[] = {
      {"\\Thumbs.db", false, denied},
      {"\\docs\\THUMBS.DB", false, denied},
      {"\\.DS_Store", false, denied},
      {"\\Desktop.ini", false, denied},
      {"\\thumbs.db", true, "ok"},
      {"\\thumbs.db.txt", false, "ok"},
      {"\\A.TXT", false, std::to_string(EEXIST)},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(create(c.path, c.dir)), c.want) << c.path;
}

TEST_F(DriveNamespace, ANewFolderIsReportedWithItsAncestors) {
  ASSERT_EQ(status_of(create("\\A\\B\\C", true)), "ok");
  EXPECT_EQ(folders().at("\\a"), "A");
  EXPECT_EQ(folders().at("\\a\\b"), "B");
  EXPECT_EQ(folders().at("\\a\\b\\c"), "C");
  ASSERT_EQ(status_of(create("\\M", true)), "ok");
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                R"({"seq":1,"type":"FolderCreated","virtual_path":"/a/b/c","parent_path":"/a/b","display_name":"C",)"
                R"("ancestor_display_names":{"/a":"A","/a/b":"B","/a/b/c":"C"}})",
                R"({"seq":2,"type":"FolderCreated","virtual_path":"/m","parent_path":"/","display_name":"M",)"
                R"("ancestor_display_names":{"/m":"M"}})"}));
  EXPECT_EQ(notes(), (std::vector<ChangeNotification>{{"\\A\\B\\C", kNotifyDirName, kActionAdded},
                                                      {"\\M", kNotifyDirName, kActionAdded}}));
  // An existing folder in another case takes the new spelling and reports nothing.
  ASSERT_EQ(status_of(create("\\docs", true)), "ok");
  EXPECT_EQ(folders().at("\\docs"), "docs");
  EXPECT_TRUE(records().empty());
}

TEST_F(DriveNamespace, ANewFileLivesInItsHandleAlone) {
  auto made = create("\\X\\New\\n.txt", false);
  ASSERT_EQ(status_of(made), "ok");
  auto& created = std::get<DriveCreated>(made);
  // Missing parents appear silently; an existing one keeps its name.
  EXPECT_EQ(folders().at("\\x\\new"), "New");
  EXPECT_EQ(folders().at("\\x"), "x");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_FALSE(files().contains("\\x\\new\\n.txt"));
  EXPECT_FALSE(created.info.directory);
  EXPECT_EQ(created.info.size, 0u);
  EXPECT_EQ(ctx_->shared.open_handle_count->load(), 1u);
  EXPECT_EQ((**ctx_->shared.write_handles->lock()).at(created.ctx->guard->id()), "\\X\\New\\n.txt");
  auto missing = drive_open(*ctx_, "\\x\\new\\n.txt", false);
  EXPECT_EQ(std::get<DriveStatus>(missing), DriveStatus::kNotFound);
  // A stored file never becomes a folder.
  ASSERT_EQ(status_of(create("\\a.txt\\inner.txt", false)), "ok");
  EXPECT_FALSE(folders().contains("\\a.txt"));
  created.ctx.reset();
  EXPECT_EQ(ctx_->shared.open_handle_count->load(), 0u);
}

// A note with one resource, mounted.
class DriveNamespaceMount : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    note_ = tmp_.path() / "note";
    fs::create_directories(note_);
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    ASSERT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(std::string("stored")),
                                                    (note_ / "r1.enc").string(), key_->view(), "text/plain", "x")
                    .ok());
    DriveMountInputs in;
    in.note_folder = note_.string();
    in.notebook_root = tmp_.str();
    in.file_extension = ".enc";
    in.resource_metas.push_back(
        {"r1", "s.txt", "text/plain", 6, std::nullopt, std::nullopt, 1700000000000, 1700000001000});
    DataDirListing listing = winfsp_list_data_dir(note_.string(), 10);
    DriveShared shared;
    shared.notebook_key = key_;
    auto ctx = build_drive_context(in, listing, shared);
    ASSERT_TRUE(ctx.ok());
    m_ = std::make_unique<Mounted>(tmp_.path() / "mnt", std::move(*ctx));
    ASSERT_TRUE(m_->host);
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& e : copy_rename_events(*m_->volume->context().shared.queues)) out.push_back(json::to_text(e));
    return out;
  }

  testing::TempDir tmp_;
  fs::path note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  std::unique_ptr<Mounted> m_;
};

TEST_F(DriveNamespaceMount, CreatingFoldersAndFiles) {
  const std::string& d = m_->d;
  EXPECT_EQ(run("mkdir " + d + "/A"), "|0");
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                R"({"seq":1,"type":"FolderCreated","virtual_path":"/a","parent_path":"/","display_name":"A",)"
                R"("ancestor_display_names":{"/a":"A"}})"}));
  // The kernel refuses what exists in any case, and a file in a missing folder.
  EXPECT_EQ(run("mkdir " + d + "/a 2>&1 | grep -c 'File exists'"), "1\n|0");
  EXPECT_EQ(run("touch " + d + "/Nowhere/f.txt 2>&1 | grep -c 'No such file or directory'"), "1\n|0");
  EXPECT_EQ(run("touch " + d + "/Thumbs.db 2>&1 | grep -c 'Permission denied'"), "1\n|0");
  EXPECT_EQ(records().size(), 1u);

  // A new file: its own handle works, its name is not found until it is stored.
  const int fd = ::open(m_->at("A/new.txt").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "fresh", 5), 5);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  std::string back(5, '\0');
  EXPECT_EQ(::pread(fd, back.data(), 5, 0), 5);
  EXPECT_EQ(back, "fresh");
  EXPECT_EQ(run("cat " + d + "/A/new.txt 2>&1 | grep -c 'No such file'"), "1\n|0");
  EXPECT_EQ(run("ls -f " + d + "/A"), ".\n..\n|0");
  EXPECT_EQ(m_->volume->context().shared.write_handles->lock_ignoring_poison()->size(), 1u);
  ::close(fd);

  // O_TRUNC empties the open handle at once; the stored resource stays until it is stored.
  const int t = ::open(m_->at("s.txt").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(t, 0);
  EXPECT_EQ(::pread(t, back.data(), 5, 0), 0);
  ASSERT_EQ(::fstat(t, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(t);
  EXPECT_EQ((**m_->volume->context().files.read()).at("\\s.txt").size, 6u);
}

}  // namespace
}  // namespace quillmar::drive
