// Hostile names through a real mount: a backslash is part of one name, a name of dots
// alone is refused, and no change record hands the interface a step out of its folder.
// Names the interface gives are each shown as one entry, dots and slashes in a form of
// their own.
// A folder shown under its own name opens under that name as under its key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "drive_fixture.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_rename.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/json.h"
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

TEST(DriveNameForm, EachNameTheInterfaceGivesIsOneLinuxName) {
  const std::string dot = "\xEF\x80\xAE";
  const std::string slash = "\xEF\x80\xAF";
  const std::string backslash = "\xEF\x81\x9C";
  std::string backslashes;
  for (int i = 0; i < 250; ++i) backslashes += backslash;
  std::string e_acute;
  for (int i = 0; i < 125; ++i) e_acute += "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"a/b", "a" + slash + "b"},
      {"a\\b", "a" + backslash + "b"},
      {".", dot},
      {"..", dot + dot},
      {"...", dot + dot + dot},
      {"..a", "..a"},
      {"../x", ".." + slash + "x"},
      {"", "_"},
      {std::string("x\0y", 3), "x\xEF\x80\x80y"},
      {std::string(255, 'k'), std::string(255, 'k')},
      {std::string(256, 'k') + ".jpeg", std::string(245, 'k') + ".jpeg"},
      {std::string(300, '\\'), backslashes},                      // 250 bytes in Linux
      {e_acute + e_acute + ".x", e_acute.substr(0, 248) + ".x"},  // cut between characters
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(drive_name_form(given), shown) << given;
  EXPECT_EQ(drive_folder_path_form("/Docs/../a\\b//c/"), "/Docs/" + dot + dot + "/a" + backslash + "b/c");
  EXPECT_EQ(drive_folder_path_form(""), "/");
}

// Names the interface sends (from an import or a sync peer) are each one entry of their
// folder: a backslash or a slash stays inside its name, and a name or folder of dots alone
// is shown under a form of its own. A file written under such a form changes its own
// resource.
TEST_F(DriveNames, TheInterfacesNamesAreEachShownAsOneName) {
  const std::string dot = "\xEF\x80\xAE";    // a dot of a name made of dots
  const std::string slash = "\xEF\x80\xAF";  // a slash inside a name
  DriveMountInputs in;
  in.note_folder = note_.string();
  in.notebook_root = (tmp_.path() / "book").string();
  in.file_extension = ".enc";
  const std::vector<std::pair<std::string, std::optional<std::string>>> metas = {
      {"a\\b.txt", std::nullopt},
      {".", std::nullopt},
      {"...", std::string("/Docs")},
      {"x.txt", std::string("/../up")},
      {"y.txt", std::string("/c\\d")},
      {"p/q.txt", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"../../etc/z", std::nullopt},
      {std::string(300, 'n') + ".pdf", std::nullopt}};
  for (std::size_t i = 0; i < metas.size(); ++i) {
    in.resource_metas.push_back(
        {"r1", metas[i].first, "text/plain", 6, metas[i].second, std::nullopt, 1700000000000, 1700000001000});
    in.resource_metas.back().id = "r" + std::to_string(i + 10);
  }
  in.resource_folders.push_back({"f1", "/Docs/..", std::nullopt, std::string("Up")});
  in.resource_folders.push_back({"f2", "/Docs", std::nullopt, std::string("a/b")});
  Mounted m(tmp_.path() / "mnt", built_context(in, key_));
  ASSERT_TRUE(m.host);
  DriveFileSystem& fs = m.volume->context();
  const std::string docs = "a" + slash + "b";
  const std::string up = dot + dot;
  const std::string steps = ".." + slash + ".." + slash + "etc" + slash + "z";
  EXPECT_EQ(run("LC_ALL=C ls -A " + m.d), steps + "\n_\na\\b.txt\n" + docs + "\nc\\d\n" + std::string(246, 'n') +
                                              ".pdf\np" + slash + "q.txt\n" + dot + "\n" + up + "\n" + slash + "\n|0");
  EXPECT_EQ(run("LC_ALL=C ls -A '" + m.at(docs) + "'"), "Up\n" + dot + dot + dot + "\n|0");
  EXPECT_EQ(run("ls -A '" + m.at(up) + "/up'"), "x.txt\n|0");
  EXPECT_EQ(run("ls -A '" + m.at("c\\d") + "'"), "y.txt\n|0");

  // Written back under the shown name, each reaches its own resource; the record names the
  // resource's own name unless that name reads as a step out of its folder.
  const std::pair<std::string, std::string> written[] = {{"p" + slash + "q.txt", "r15"}, {dot, "r11"}, {steps, "r18"}};
  for (const auto& [shown, id] : written) {
    EXPECT_EQ(run("printf new-" + id + " > '" + m.at(shown) + "'"), "|0") << shown;
    EXPECT_EQ(run("cat '" + m.at(shown) + "'"), "new-" + id + "|0") << shown;
    auto file = crypto::decrypt_chunk_file_at((note_ / (id + ".enc")).string(), key_->view());
    ASSERT_TRUE(file.ok()) << id;
    EXPECT_EQ(std::string(file->plaintext.begin(), file->plaintext.end()), "new-" + id);
  }
  std::set<std::string> updated;
  for (const auto& text : drained(fs)) {
    const Json r = Json::parse(text);
    EXPECT_EQ(r["type"], "FileContentUpdated") << text;
    const std::string id = r["resource_id"];
    updated.insert(id);
    if (id == "r15") {
      EXPECT_EQ(r.value("old_name", Json()), "p/q.txt") << text;
    } else {
      EXPECT_FALSE(r.contains("old_name")) << text;
    }
  }
  EXPECT_EQ(updated, (std::set<std::string>{"r11", "r15", "r18"}));
}

}  // namespace
}  // namespace quillmar::drive
