// Hostile names through a real mount: a backslash is part of one name, a name of dots
// alone is refused, and no change record hands the interface a step out of its folder.
// A folder shown under its own name opens under that name as under its key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_rename.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/record.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// A note with the folder /Docs/Sub shown as "Reports" holding file.txt.
class DriveNames : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    const fs::path root = tmp_.path() / "book";
    note_ = root / "notes" / "n1";
    fs::create_directories(note_);
    testing::write_file(root / ".notebookinfo", "{}");
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    ASSERT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(std::string("inside")),
                                                    (note_ / "r1.enc").string(), key_->view(), "text/plain", "file.txt")
                    .ok());
    DriveMountInputs in;
    in.note_folder = note_.string();
    in.notebook_root = root.string();
    in.file_extension = ".enc";
    in.resource_metas.push_back(
        {"r1", "file.txt", "text/plain", 6, std::string("/Docs/Sub"), std::nullopt, 1700000000000, 1700000001000});
    in.resource_folders.push_back({"f1", "/Docs/Sub", std::nullopt, std::string("Reports")});
    ctx_ = built_context(in, key_);
    ASSERT_TRUE(ctx_);
  }
  // Every queued record as JSON text, the queues emptied.
  static std::vector<std::string> drained(DriveFileSystem& fs) {
    auto [files, events] = take_drive_queues(*fs.shared.queues);
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(json::to_text(f));
    for (const auto& e : events) out.push_back(json::to_text(e));
    return out;
  }
  // Waits until the kernel's release of a closed file has stored it.
  static void await_stored(DriveFileSystem& fs, std::size_t new_files) {
    testing::wait_until([&] { return copy_new_files(*fs.shared.queues).size() >= new_files; });
  }

  testing::TempDir tmp_;
  fs::path note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  std::unique_ptr<DriveFileSystem> ctx_;
};

// 0, or the errno of creating and writing the file.
int create_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  if (fd < 0) return errno;
  const bool written = ::write(fd, "x", 1) == 1;
  ::close(fd);
  return written ? 0 : EIO;
}

int rename_to(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A "/" or "\" separated piece made of dots alone, anywhere in a record's text.
bool has_dot_step(const std::string& record) {
  static const std::regex kStep(R"((^|[/\\"])\.+([/\\"]|$))");
  return std::regex_search(record, kStep);
}

TEST_F(DriveNames, HostileNamesThroughTheMount) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& fs = m.volume->context();
  const std::string backslash = "\xEF\x81\x9C";  // how the drive holds a backslash inside a name
  struct Case {
    const char* name;
    bool created;
  };
  const Case cases[] = {
      {"a\\b.txt", true},
      {"..\\..\\report.txt", true},
      {"\\", true},
      {"x\\..", true},
      {"..", false},
      {".", false},
      {"...", false},
      {"....", false},
      {"bad\xEF\x81\x9Cname", false},  // the drive's own form of a backslash has no Linux form
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    const int err = create_file(m.at(c.name));
    if (c.created) {
      EXPECT_EQ(err, 0) << c.name;
      await_stored(fs, ++stored);
      struct stat st {};
      EXPECT_EQ(::stat(m.at(c.name).c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    } else {
      EXPECT_NE(err, 0) << c.name;
    }
  }
  EXPECT_EQ(create_file(m.at("Docs/...")), EINVAL);
  EXPECT_NE(::mkdir(m.at("...").c_str(), 0700), 0);
  EXPECT_EQ(errno, EINVAL);

  // Renames to the same names.
  ASSERT_EQ(create_file(m.at("plain.txt")), 0);
  await_stored(fs, ++stored);
  EXPECT_EQ(rename_to(m.at("plain.txt"), m.at("...")), EINVAL);
  EXPECT_EQ(rename_to(m.at("plain.txt"), m.at("Docs/....")), EINVAL);
  EXPECT_EQ(rename_to(m.at("plain.txt"), m.at("c\\..\\d.txt")), 0);
  EXPECT_EQ(::mkdir(m.at("dir").c_str(), 0700), 0);
  EXPECT_EQ(rename_to(m.at("dir"), m.at("..\\dir")), 0);

  // Every name is one entry of the root: no folder came of a backslash.
  const std::string listing = run("ls -A " + m.d);
  for (const char* name : {"a\\b.txt", "..\\..\\report.txt", "x\\..", "c\\..\\d.txt", "..\\dir"}) {
    EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name << " in " << listing;
  }
  EXPECT_EQ(run("ls -A " + m.d + " | wc -l"), "7\n|0") << listing;  // the five, "\", Docs and nothing else
  // A name of 255 bytes is listed although its backslashes take more room on the drive.
  const std::string longest = std::string(245, 'x') + std::string(10, '\\');
  ASSERT_EQ(create_file(m.at("Docs/" + longest)), 0);
  await_stored(fs, ++stored);
  EXPECT_EQ(run("ls -A " + m.d + "/Docs"), "Reports\n" + longest + "\n|0");
  {
    auto folders = fs.folders.read();
    for (const auto& [key, name] : **folders) EXPECT_FALSE(has_dot_step(key)) << key;
  }
  const auto records = drained(fs);
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_FALSE(has_dot_step(r)) << r;
    EXPECT_EQ(r.find("\\\\"), std::string::npos) << r;  // no backslash reaches the interface
  }
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [&](const std::string& r) {
                           return r.find("\"file_name\":\"a" + backslash + "b.txt\"") != std::string::npos &&
                                  r.find("\"virtual_path\":\"/\"") != std::string::npos;
                         }),
            records.end());
}

// The drive's own refusals, whatever the kernel lets through.
TEST_F(DriveNames, DotNamesAreRefusedAtCreateAndRename) {
  const char* refused[] = {"\\..", "\\.", "\\...", "\\..\\x.txt", "\\docs\\..\\x", "\\a\\.\\b", "\\a/../b"};
  for (const char* path : refused) {
    for (bool directory : {false, true}) {
      auto made = drive_create(*ctx_, path, directory);
      ASSERT_TRUE(std::holds_alternative<DriveStatus>(made)) << path;
      EXPECT_EQ(std::get<DriveStatus>(made), DriveStatus::kInvalid) << path;
    }
    EXPECT_EQ(drive_rename(*ctx_, nullptr, "\\docs", path, false), DriveStatus::kInvalid) << path;
  }
  EXPECT_TRUE(drained(*ctx_).empty());
  auto folders = ctx_->folders.read();
  EXPECT_EQ((**folders).size(), 2u);
}

TEST_F(DriveNames, AFolderOpensUnderItsShownName) {
  Mounted m(tmp_.path() / "mnt", std::move(ctx_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& fs = m.volume->context();
  EXPECT_EQ(run("ls " + m.d + "/docs"), "Reports\n|0");
  for (const char* spelling : {"Reports", "reports", "REPORTS", "sub"}) {
    const std::string dir = m.at(std::string("docs/") + spelling);
    EXPECT_TRUE(fs::is_directory(dir)) << spelling;
    EXPECT_EQ(run("cat '" + dir + "/file.txt'"), "inside|0") << spelling;
    EXPECT_EQ(run("ls '" + dir + "'"), "file.txt\n|0") << spelling;
  }
  // A file made there goes into the folder shown, not into a new one.
  ASSERT_EQ(create_file(m.at("docs/Reports/new.txt")), 0);
  await_stored(fs, 1);
  EXPECT_EQ(run("ls " + m.d + "/docs/Reports"), "file.txt\nnew.txt\n|0");
  EXPECT_EQ(run("ls " + m.d + "/docs"), "Reports\n|0");
  const auto files = copy_new_files(*fs.shared.queues);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].virtual_path, "/docs/sub");
  // Renamed under its shown name, the folder keeps its contents; a change of case only
  // changes the name shown.
  EXPECT_EQ(rename_to(m.at("docs/reports"), m.at("docs/REPORTS")), 0);
  EXPECT_EQ(run("ls " + m.d + "/docs"), "REPORTS\n|0");
  // A file open for writing follows its folder's rename and is stored in place.
  const int fd = ::open(m.at("docs/Reports/file.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "changed", 7), 7);
  EXPECT_EQ(rename_to(m.at("docs/Reports"), m.at("docs/Final")), 0);
  ::close(fd);
  testing::wait_until([&] { return run("cat " + m.d + "/docs/Final/file.txt") == "changed|0"; });
  EXPECT_EQ(run("ls " + m.d + "/docs"), "Final\n|0");
  EXPECT_EQ(run("cat " + m.d + "/docs/Final/file.txt"), "changed|0");
}

// Names the interface sends: a backslash stays inside its name, and a name or folder
// made of dots alone is not shown.
TEST_F(DriveNames, TheInterfacesNamesAreShownAsOneNameOrNotAtAll) {
  DriveMountInputs in;
  in.note_folder = note_.string();
  in.notebook_root = (tmp_.path() / "book").string();
  in.file_extension = ".enc";
  const std::vector<std::pair<std::string, std::optional<std::string>>> metas = {{"a\\b.txt", std::nullopt},
                                                                                 {"..", std::nullopt},
                                                                                 {"...", std::string("/Docs")},
                                                                                 {"x.txt", std::string("/../up")},
                                                                                 {"y.txt", std::string("/c\\d")}};
  for (std::size_t i = 0; i < metas.size(); ++i) {
    in.resource_metas.push_back(
        {"r1", metas[i].first, "text/plain", 6, metas[i].second, std::nullopt, 1700000000000, 1700000001000});
    in.resource_metas.back().id = "r" + std::to_string(i + 10);
  }
  in.resource_folders.push_back({"f1", "/Docs/..", std::nullopt, std::string("Up")});
  in.resource_folders.push_back({"f2", "/Docs", std::nullopt, std::string("..")});
  Mounted m(tmp_.path() / "mnt", built_context(in, key_));
  ASSERT_TRUE(m.host);
  // "docs" in lower case: the name ".." is no name to show.
  EXPECT_EQ(run("LC_ALL=C ls -A " + m.d), "a\\b.txt\nc\\d\ndocs\n|0");
  EXPECT_EQ(run("ls -A " + m.d + "/docs"), "|0");
  EXPECT_EQ(run("ls -A '" + m.at("c\\d") + "'"), "y.txt\n|0");
}

}  // namespace
}  // namespace quillmar::drive
