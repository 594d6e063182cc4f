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
#include "quillmar/drive/drive_delete.h"
#include "quillmar/drive/drive_rename.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/record.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// Builds an entry with just the fields these tests compare. The encrypted path is put together
// from e.resource_id because id has already been moved from by then: an id of "ry" gives
// "/note/ry.enc", the path that later shows up in FileDeleted records. Nothing is written at that
// path.
DriveEntry entry(std::string name, std::string id) {
  DriveEntry e;
  e.name = std::move(name);
  e.resource_id = std::move(id);
  e.enc_path = "/note/" + e.resource_id + ".enc";
  // One fixed time for both fields, so an entry does not depend on when the test runs.
  e.modified = e.created = filetime_from_ms(1700000000000);
  return e;
}

// A namespace without encrypted files: what creation and renames work on.
class DriveNamespace : public ::testing::Test {
 protected:
  // Keys are whole paths in lower case with backslashes, values the names shown. Table tests call
  // this again for each case; the fresh context also starts the record numbers again, which is why
  // each case there expects "seq":1 first. There are two folders called Docs, one at the root and
  // one under \x, so a change to one can be told from a change to the other.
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
    // Both queues are taken together, but only the change events are turned into text. A new file
    // queued by then is dropped here.
    auto [new_files, events] = take_drive_queues(*ctx_->shared.queues);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::to_text(e));
    return out;
  }
  // When there is nothing to take, the result is an empty vector, so a case that expects no
  // notifications can simply compare against {}.
  std::vector<ChangeNotification> notes() {
    auto taken = take_change_notifications(ctx_->change_notifications);
    return taken ? *taken : std::vector<ChangeNotification>{};
  }
  // On success the returned variant owns the open handle. A test that wants the file to stay open
  // has to keep the variant; used as a temporary, the handle ends with the statement.
  std::variant<DriveCreated, DriveStatus> create(const std::string& path, bool dir) {
    return drive_create(*ctx_, path, dir);
  }
  // Folds both outcomes into one string, the errno as decimal text or "ok", so that a table can
  // hold a single expected value per case.
  static std::string status_of(const std::variant<DriveCreated, DriveStatus>& r) {
    return std::holds_alternative<DriveStatus>(r) ? std::to_string(errno_of(std::get<DriveStatus>(r))) : "ok";
  }

  // Replaced by each SetUp() call, so handles and references obtained from the former context must
  // not be used after calling it again.
  std::unique_ptr<DriveFileSystem> ctx_;
};

// The refusal depends on the last part of the path, in any case and in any folder, and applies to
// files: a folder may be called thumbs.db, and thumbs.db.txt is an ordinary name. \A.TXT fails for
// another reason, since its lower-case key \a.txt is already taken.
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
  // The cases share one namespace, so what an earlier case created is still there for the next. A
  // case added here must not reuse a path that was accepted before it.
  for (const auto& c : cases) EXPECT_EQ(status_of(create(c.path, c.dir)), c.want) << c.path;
}

// One call may create several folders but reports one record, for the deepest. The ancestors'
// shown names travel inside that record, because its paths are lower-case keys and would otherwise
// lose the spelling: /a/b/c comes with A, B and C.
TEST_F(DriveNamespace, ANewFolderIsReportedWithItsAncestors) {
  ASSERT_EQ(status_of(create("\\A\\B\\C", true)), "ok");
  EXPECT_EQ(folders().at("\\a"), "A");
  EXPECT_EQ(folders().at("\\a\\b"), "B");
  EXPECT_EQ(folders().at("\\a\\b\\c"), "C");
  ASSERT_EQ(status_of(create("\\M", true)), "ok");
  // The second record continues the numbering. Its parent is the root, which has no shown name and
  // so does not appear among the ancestors.
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                R"({"seq":1,"type":"FolderCreated","virtual_path":"/a/b/c","parent_path":"/a/b","display_name":"C",)"
                R"("ancestor_display_names":{"/a":"A","/a/b":"B","/a/b/c":"C"}})",
                R"({"seq":2,"type":"FolderCreated","virtual_path":"/m","parent_path":"/","display_name":"M",)"
                R"("ancestor_display_names":{"/m":"M"}})"}));
  // Notifications keep the path as the caller spelled it, unlike the records, and again name just
  // the deepest folder.
  EXPECT_EQ(notes(), (std::vector<ChangeNotification>{{"\\A\\B\\C", kNotifyDirName, kActionAdded},
                                                      {"\\M", kNotifyDirName, kActionAdded}}));
  // An existing folder in another case takes the new spelling and reports nothing.
  ASSERT_EQ(status_of(create("\\docs", true)), "ok");
  // The key is unchanged by this; the value alone goes from "Docs" to "docs".
  EXPECT_EQ(folders().at("\\docs"), "docs");
  EXPECT_TRUE(records().empty());
}

// Between creation and storing, a new file exists in its open handle and in the table of write
// handles, but not in the file map. Lookups by name therefore miss it, and no record or
// notification is due yet.
TEST_F(DriveNamespace, ANewFileLivesInItsHandleAlone) {
  auto made = create("\\X\\New\\n.txt", false);
  ASSERT_EQ(status_of(made), "ok");
  // A reference into made, which must outlive each use of created below.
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
  // The table is indexed by the handle's guard id and holds the path as the caller wrote it, not
  // the lower-case key.
  EXPECT_EQ((**ctx_->shared.write_handles->lock()).at(created.ctx->guard->id()), "\\X\\New\\n.txt");
  auto missing = drive_open(*ctx_, "\\x\\new\\n.txt", false);
  // std::get throws if the open succeeded after all, so a found file fails the test here as well.
  EXPECT_EQ(std::get<DriveStatus>(missing), DriveStatus::kNotFound);
  // A stored file never becomes a folder.
  ASSERT_EQ(status_of(create("\\a.txt\\inner.txt", false)), "ok");
  // Missing parents are normally added as folders, but \a.txt is already the key of a file, so
  // that step leaves it alone and the creation still succeeds.
  EXPECT_FALSE(folders().contains("\\a.txt"));
  created.ctx.reset();
  // Zero also shows that the handle for inner.txt, held by a temporary, was given back at the end
  // of its statement.
  EXPECT_EQ(ctx_->shared.open_handle_count->load(), 0u);
}

// Each row is one rename on a fresh namespace, with its result, records and notifications in
// order. A change of folder makes it a FileMoved even if the name changes too; within one folder
// it is a FileRenamed. With replace set, the removal of the target comes before the rename in both
// lists. Renaming a folder below another folder also marks the new parent as modified, which the
// root never gets here.
TEST_F(DriveNamespace, RenamesAsTheSummaryTable) {
  const std::string docs = R"("old_folder":"/docs")";
  // An empty status means success. A refused rename expects both lists empty, and so does renaming
  // a path to exactly itself, which succeeds without a report.
  struct Case {
    const char* from;
    const char* to;
    bool replace;
    std::optional<DriveStatus> status;
    std::vector<std::string> records;
    std::vector<ChangeNotification> notes;
  };
  // Notifications are filtered by kind: f marks a change to a file's name, d a change to a
  // folder's.
  const std::uint32_t f = kNotifyFileName, d = kNotifyDirName;
  // The replace flag decides which refusal applies when the kinds differ: \a.txt onto \Photos is a
  // collision without it and kIsADirectory with it. The source is looked up before the two paths
  // are taken as equal, so \Gone to \GONE is not found although both have the same key.
  const Case cases[] = {
      {"\\a.txt",
       "\\b.txt",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FileRenamed","resource_id":"ra","new_name":"b.txt","old_name":"a.txt","old_folder":"/"})"},
       {{"\\a.txt", f, kActionRenamedOldName}, {"\\b.txt", f, kActionRenamedNewName}}},
      {"\\Docs\\A.txt",
       "\\Photos\\A.txt",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FileMoved","resource_id":"rda","new_folder":"/photos","old_name":"A.txt",)" + docs + "}"},
       {{"\\Docs\\A.txt", f, kActionRenamedOldName}, {"\\Photos\\A.txt", f, kActionRenamedNewName}}},
      {"\\Docs\\a.txt",
       "\\Photos\\b.txt",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FileMoved","resource_id":"rda","new_folder":"/photos","old_name":"A.txt",)" + docs + "}"},
       {{"\\Docs\\a.txt", f, kActionRenamedOldName}, {"\\Photos\\b.txt", f, kActionRenamedNewName}}},
      {"\\a.txt",
       "\\A.TXT",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FileRenamed","resource_id":"ra","new_name":"A.TXT","old_name":"a.txt","old_folder":"/"})"},
       {{"\\a.txt", f, kActionRenamedOldName}, {"\\A.TXT", f, kActionRenamedNewName}}},
      {"\\a.txt", "\\a.txt", false, std::nullopt, {}, {}},
      {"\\a.txt", "\\y.txt", false, DriveStatus::kCollision, {}, {}},
      {"\\a.txt",
       "\\Y.txt",
       true,
       std::nullopt,
       {R"({"seq":1,"type":"FileDeleted","resource_id":"ry","enc_path":"/note/ry.enc","old_name":"y.txt","old_folder":"/"})",
        R"({"seq":2,"type":"FileRenamed","resource_id":"ra","new_name":"Y.txt","old_name":"a.txt","old_folder":"/"})"},
       {{"\\Y.txt", f, kActionRemoved}, {"\\a.txt", f, kActionRenamedOldName}, {"\\Y.txt", f, kActionRenamedNewName}}},
      {"\\Docs",
       "\\Papers",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FolderRenamed","old_path":"/docs","new_path":"/papers","new_name":"Papers"})"},
       {{"\\Docs", d, kActionRenamedOldName}, {"\\Papers", d, kActionRenamedNewName}}},
      {"\\x\\Docs",
       "\\x\\Papers",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FolderRenamed","old_path":"/x/docs","new_path":"/x/papers","new_name":"Papers"})"},
       {{"\\x\\Docs", d, kActionRenamedOldName},
        {"\\x\\Papers", d, kActionRenamedNewName},
        {"\\x", d, kActionModified}}},
      {"\\Docs",
       "\\DOCS",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FolderRenamed","old_path":"/docs","new_path":"/docs","new_name":"DOCS"})"},
       {{"\\Docs", d, kActionRenamedOldName}, {"\\DOCS", d, kActionRenamedNewName}}},
      {"\\Photos",
       "\\x\\Docs",
       true,
       std::nullopt,
       {R"({"seq":1,"type":"FolderDeleted","virtual_path":"/x/docs"})",
        R"({"seq":2,"type":"FolderRenamed","old_path":"/photos","new_path":"/x/docs","new_name":"Docs"})"},
       {{"\\x\\Docs", d, kActionRemoved},
        {"\\Photos", d, kActionRenamedOldName},
        {"\\x\\Docs", d, kActionRenamedNewName},
        {"\\x", d, kActionModified}}},
      {"\\gone.txt", "\\b.txt", false, DriveStatus::kNotFound, {}, {}},
      {"\\Gone", "\\GONE", false, DriveStatus::kNotFound, {}, {}},
      // Targets of the other kind, and a folder into itself.
      {"\\Docs", "\\a.txt", true, DriveStatus::kNotADirectory, {}, {}},
      {"\\a.txt", "\\Photos", true, DriveStatus::kIsADirectory, {}, {}},
      {"\\a.txt", "\\Photos", false, DriveStatus::kCollision, {}, {}},
      {"\\Photos", "\\Docs", true, DriveStatus::kNotEmpty, {}, {}},
      {"\\Docs", "\\Docs\\Sub\\In", false, DriveStatus::kInvalid, {}, {}},
  };
  for (const auto& c : cases) {
    // Run by hand because the framework calls it once per test, not once per row.
    SetUp();
    // Copies, not references: the rename works on the maps themselves, and the comparison below
    // needs their former state.
    const FileMap files_before = files();
    const FolderMap folders_before = folders();
    EXPECT_EQ(drive_rename(*ctx_, nullptr, c.from, c.to, c.replace), c.status) << c.from << " -> " << c.to;
    EXPECT_EQ(records(), c.records) << c.from << " -> " << c.to;
    EXPECT_EQ(notes(), c.notes) << c.from << " -> " << c.to;
    // A refusal must leave the namespace as it was. Folders are compared in full, files by their
    // number.
    if (c.status) {
      EXPECT_EQ(folders(), folders_before) << c.from;
      EXPECT_EQ(files().size(), files_before.size()) << c.from;
    }
  }
}

// Keys are whole paths, so renaming a folder means giving a new key to each file and folder under
// it. The shown names below stay: \docs\a.txt becomes \papers\a.txt and is still called "A.txt".
TEST_F(DriveNamespace, AFolderRenameReKeysWhatLiesBelow) {
  // The folder \a sits beside the files \ab and \a.txt, which share its first letters without
  // lying in it. They would be moved along if the match were made on "\a" instead of "\a\".
  folders()["\\a"] = "a";
  files()["\\a\\in.txt"] = entry("in.txt", "rin");
  ASSERT_EQ(drive_rename(*ctx_, nullptr, "\\Docs", "\\Papers", false), std::nullopt);
  ASSERT_EQ(drive_rename(*ctx_, nullptr, "\\a", "\\z", false), std::nullopt);
  EXPECT_EQ(files().at("\\papers\\a.txt").name, "A.txt");
  EXPECT_EQ(files().at("\\papers\\sub\\b.txt").resource_id, "rdb");
  EXPECT_EQ(folders().at("\\papers\\sub"), "Sub");
  EXPECT_EQ(folders().at("\\papers"), "Papers");
  EXPECT_TRUE(files().contains("\\z\\in.txt"));
  EXPECT_TRUE(files().contains("\\ab"));  // the prefix holds the separator
  // Looks for keys left behind under the former names. \x\docs passes, since the test is on the
  // start of the key.
  for (const auto& [key, e] : files()) EXPECT_FALSE(key.starts_with("\\docs")) << key;
  for (const auto& [key, n] : folders()) EXPECT_FALSE(key.starts_with("\\docs") || key == "\\a") << key;
  EXPECT_EQ(records().size(), 2u);  // one per folder, none for what lies below
}

// An entry may be shown under a name other than the notebook's own, here x_1.png for x.png. The
// records must report the notebook's name as the old one. A move that keeps the shown name keeps
// orig_name; the first real rename reports x.png once more and then clears it, so the next rename
// reports y.png.
TEST_F(DriveNamespace, TheNotebooksNameIsKeptOnlyOnAPureMove) {
  DriveEntry shown = entry("x_1.png", "rx");
  shown.orig_name = "x.png";
  files()["\\x_1.png"] = shown;
  ASSERT_EQ(drive_rename(*ctx_, nullptr, "\\x_1.png", "\\Photos\\x_1.png", false), std::nullopt);
  EXPECT_EQ(files().at("\\photos\\x_1.png").orig_name, "x.png");
  ASSERT_EQ(drive_rename(*ctx_, nullptr, "\\Photos\\x_1.png", "\\Photos\\y.png", false), std::nullopt);
  EXPECT_FALSE(files().at("\\photos\\y.png").orig_name);
  ASSERT_EQ(drive_rename(*ctx_, nullptr, "\\Photos\\y.png", "\\Photos\\z.png", false), std::nullopt);
  const auto r = records();
  ASSERT_EQ(r.size(), 3u);
  // Just the part of each record that carries the old name is matched.
  EXPECT_NE(r[0].find(R"("type":"FileMoved","resource_id":"rx","new_folder":"/photos","old_name":"x.png")"),
            std::string::npos);
  EXPECT_NE(r[1].find(R"("new_name":"y.png","old_name":"x.png","old_folder":"/photos")"), std::string::npos);
  EXPECT_NE(r[2].find(R"("new_name":"z.png","old_name":"y.png")"), std::string::npos);
}

TEST_F(DriveNamespace, TheRenamingHandleFollowsAndANewFileIsNotFound) {
  auto opened = drive_open(*ctx_, "\\a.txt", true);
  auto& h = *std::get<std::unique_ptr<FileContext>>(opened);
  // The handle is passed along, so its own path_key is brought up to date together with the map.
  // The key is in lower case, hence the second rename, a change of case, leaves it as it was.
  ASSERT_EQ(drive_rename(*ctx_, &h, "\\a.txt", "\\Docs\\c.txt", false), std::nullopt);
  EXPECT_EQ((**h.state.lock()).path_key, "\\docs\\c.txt");
  ASSERT_EQ(drive_rename(*ctx_, &h, "\\docs\\c.txt", "\\Docs\\C.txt", false), std::nullopt);
  EXPECT_EQ((**h.state.lock()).path_key, "\\docs\\c.txt");
  // A file that has not been stored has no entry to rename, and passing its own handle does not
  // change that.
  auto made = create("\\fresh.txt", false);
  ASSERT_EQ(status_of(made), "ok");
  EXPECT_EQ(drive_rename(*ctx_, std::get<DriveCreated>(made).ctx.get(), "\\fresh.txt", "\\f2.txt", false),
            DriveStatus::kNotFound);
}

// Removing takes out exactly one entry, and a folder must be empty of files and folders first. The
// FileDeleted record carries the encrypted path, so whoever reads it can still find the contents.
// It gives the stored name "A.txt", while the notification repeats the caller's \Docs\A.TXT.
TEST_F(DriveNamespace, DeletionLeavesTheEncryptedFileAndReportsIt) {
  struct Case {
    const char* path;
    bool dir;
    std::optional<DriveStatus> status;
    std::vector<std::string> records;
    std::vector<ChangeNotification> notes;
  };
  const Case cases[] = {
      {"\\Docs\\A.TXT",
       false,
       std::nullopt,
       {R"({"seq":1,"type":"FileDeleted","resource_id":"rda","enc_path":"/note/rda.enc","old_name":"A.txt","old_folder":"/docs"})"},
       {{"\\Docs\\A.TXT", kNotifyFileName, kActionRemoved}}},
      {"\\x\\Docs",
       true,
       std::nullopt,
       {R"({"seq":1,"type":"FolderDeleted","virtual_path":"/x/docs"})"},
       {{"\\x\\Docs", kNotifyDirName, kActionRemoved}}},
      {"\\Docs", true, DriveStatus::kNotEmpty, {}, {}},  // a file inside
      {"\\x", true, DriveStatus::kNotEmpty, {}, {}},     // a folder inside
      {"\\gone.txt", false, DriveStatus::kNotFound, {}, {}},
      {"\\Photos", false, DriveStatus::kNotFound, {}, {}},  // not a file
  };
  for (const auto& c : cases) {
    SetUp();
    const std::size_t entries = files().size() + folders().size();
    EXPECT_EQ(drive_remove(*ctx_, c.path, c.dir), c.status) << c.path;
    EXPECT_EQ(records(), c.records) << c.path;
    EXPECT_EQ(notes(), c.notes) << c.path;
    // A set status means a refusal, after which the count must be unchanged; success lowers it by
    // one.
    EXPECT_EQ(files().size() + folders().size(), entries - (c.status ? 0 : 1)) << c.path;
  }
  // A handle still open on a deleted file keeps its own copy.
  SetUp();
  auto opened = drive_open(*ctx_, "\\a.txt", true);
  auto& h = *std::get<std::unique_ptr<FileContext>>(opened);
  (**h.state.lock()).write_buffer = MemoryBuffer{'k', 'e', 'p', 't'};
  ASSERT_EQ(drive_remove(*ctx_, "\\a.txt", false), std::nullopt);
  EXPECT_FALSE(files().contains("\\a.txt"));
  // std::get also checks that the buffer is still held in memory; any other kind would throw.
  EXPECT_EQ(std::get<MemoryBuffer>((**h.state.lock()).write_buffer).size(), 4u);
  // A new file deleted before it was stored goes without a trace; its handle ends.
  records();
  // The records() call above discards the record of a.txt's deletion, so that the empty list
  // expected below speaks for fresh.txt alone.
  auto made = create("\\fresh.txt", false);
  auto& fresh = *std::get<DriveCreated>(made).ctx;
  // Ends the handle as well: it is marked cleaned up and its buffer is let go, so there is nothing
  // left to store for this file.
  drive_cleanup_delete(*ctx_, fresh, std::string("\\fresh.txt"));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE((**fresh.state.lock()).cleaned_up);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((**fresh.state.lock()).write_buffer));
}

// A note with resources, mounted.
class DriveNamespaceMount : public ::testing::Test {
 protected:
  // Order matters: the encrypted files are written before the folder is listed, and the context is
  // built from that listing. Photos is declared as a folder, while /Docs and /Docs/Sub are known
  // just from the resources that lie in them.
  void SetUp() override {
    keys::init_spool_root_at((tmp_.path() / "spool").string(), tmp_.str());
    note_ = tmp_.path() / "note";
    fs::create_directories(note_);
    testing::write_file(tmp_.path() / ".notebookinfo", "{}");
    key_ = std::make_shared<const crypto::SecretBytes>(crypto::as_bytes(std::string(32, 'k')));
    DriveMountInputs in;
    in.note_folder = note_.string();
    in.notebook_root = tmp_.str();
    in.file_extension = ".enc";
    in.resource_folders.push_back({"f1", "/Photos", std::nullopt, std::string("Photos")});
    const struct {
      const char* id;
      const char* name;
      std::optional<std::string> folder;
    } resources[] = {{"r1", "s.txt", std::nullopt},
                     {"r2", "a.txt", std::nullopt},
                     {"r3", "a.txt", std::string("/Docs")},
                     {"r4", "b.txt", std::string("/Docs/Sub")},
                     {"r5", "x", std::nullopt},
                     {"r6", "y", std::nullopt}};
    for (const auto& r : resources) {
      // Each file holds "stored", which is 6 bytes, the size given in its metadata below. The file
      // is named after the resource id, r1.enc for r1, and not after the name shown.
      ASSERT_TRUE(crypto::write_chunk_file_from_bytes(crypto::as_bytes(std::string("stored")),
                                                      (note_ / (std::string(r.id) + ".enc")).string(), key_->view(),
                                                      "text/plain", "x")
                      .ok());
      in.resource_metas.push_back(
          {r.id, r.name, "text/plain", 6, r.folder, std::nullopt, 1700000000000, 1700000001000});
    }
    DataDirListing listing = winfsp_list_data_dir(note_.string(), 10);
    DriveShared shared;
    shared.notebook_key = key_;
    auto ctx = build_drive_context(in, listing, shared);
    ASSERT_TRUE(ctx.ok());
    // The mount takes over the context, so from here on tests reach it through
    // m_->volume->context().
    m_ = std::make_unique<Mounted>(tmp_.path() / "mnt", std::move(*ctx));
    ASSERT_TRUE(m_->host);
  }
  // Copies the events and leaves them queued, unlike records() in DriveNamespace. The list grows
  // over the whole test, so steps have to be told apart by position.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& e : copy_rename_events(*m_->volume->context().shared.queues)) out.push_back(json::to_text(e));
    return out;
  }

  testing::TempDir tmp_;
  fs::path note_;
  std::shared_ptr<const crypto::SecretBytes> key_;
  // Declared last and so destroyed first: the mount goes while the key and the temporary folder
  // still exist.
  std::unique_ptr<Mounted> m_;
};

TEST_F(DriveNamespaceMount, CreatingFoldersAndFiles) {
  const std::string& d = m_->d;
  // run() gives the command's output, a bar and its exit status, so "|0" means success with
  // nothing printed.
  EXPECT_EQ(run("mkdir " + d + "/A"), "|0");
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                R"({"seq":1,"type":"FolderCreated","virtual_path":"/a","parent_path":"/","display_name":"A",)"
                R"("ancestor_display_names":{"/a":"A"}})"}));
  // The kernel refuses what exists in any case, and a file in a missing folder.
  EXPECT_EQ(run("mkdir " + d + "/a 2>&1 | grep -c 'File exists'"), "1\n|0");
  EXPECT_EQ(run("touch " + d + "/Nowhere/f.txt 2>&1 | grep -c 'No such file or directory'"), "1\n|0");
  EXPECT_EQ(run("touch " + d + "/Thumbs.db 2>&1 | grep -c 'Permission denied'"), "1\n|0");
  // Still the one record from the first mkdir: refused commands leave none.
  EXPECT_EQ(records().size(), 1u);

  // A new file: its own handle works, its name is not found until it is stored.
  const int fd = ::open(m_->at("A/new.txt").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "fresh", 5), 5);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The size comes from the open handle, which already counts the 5 bytes although nothing has
  // been stored.
  EXPECT_EQ(st.st_size, 5);
  std::string back(5, '\0');
  EXPECT_EQ(::pread(fd, back.data(), 5, 0), 5);
  EXPECT_EQ(back, "fresh");
  // (Checked by system calls: a forked program would flush the descriptor it inherits.)
  errno = 0;
  EXPECT_EQ(::open(m_->at("A/new.txt").c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  // An iterator equal to the default one is at its end, so the folder lists as empty while the new
  // file is open.
  EXPECT_EQ(fs::directory_iterator(m_->path / "A"), fs::directory_iterator());
  errno = 0;
  EXPECT_EQ(::rename(m_->at("A/new.txt").c_str(), m_->at("A/other.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // fd is the one handle open for writing at this point.
  EXPECT_EQ(m_->volume->context().shared.write_handles->lock_ignoring_poison()->size(), 1u);
  ::close(fd);

  // O_TRUNC empties the open handle at once, and its close stores the empty contents.
  const int t = ::open(m_->at("s.txt").c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(t, 0);
  // A read of 0 bytes is the end of the file: the handle is already empty.
  EXPECT_EQ(::pread(t, back.data(), 5, 0), 0);
  ASSERT_EQ(::fstat(t, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The shared entry keeps the size of the stored file, 6, until the close stores the new
  // contents. The open handle and the map disagree on purpose in between.
  EXPECT_EQ((**m_->volume->context().files.read()).at("\\s.txt").size, 6u);
  ::close(t);
  EXPECT_EQ(run("wc -c < " + d + "/s.txt && cat " + d + "/A/new.txt"), "0\nfresh|0");
}

TEST_F(DriveNamespaceMount, RenamesAndMovesReportTheirRecords) {
  const std::string& d = m_->d;
  // Records from position first onwards. The std::min keeps the start within the list, so too few
  // records give an empty result and a readable mismatch rather than an iterator past the end.
  auto since = [this](std::size_t first) {
    auto all = records();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  };
  struct Step {
    std::string command;
    std::vector<std::string> records;
  };
  // The steps run in order on one mount and build on each other: b.txt from the first is renamed
  // again in the last, and Docs is renamed after a.txt has left it. Replacing y takes two records,
  // 4 and 5. mv -n finds its target present and does nothing, so the next record is 6.
  const Step steps[] = {
      {"mv " + d + "/a.txt " + d + "/b.txt",
       {R"({"seq":1,"type":"FileRenamed","resource_id":"r2","new_name":"b.txt","old_name":"a.txt","old_folder":"/"})"}},
      {"mv " + d + "/Docs/a.txt " + d + "/Photos/",
       {R"({"seq":2,"type":"FileMoved","resource_id":"r3","new_folder":"/photos","old_name":"a.txt","old_folder":"/docs"})"}},
      {"mv " + d + "/Docs " + d + "/Papers",
       {R"({"seq":3,"type":"FolderRenamed","old_path":"/docs","new_path":"/papers","new_name":"Papers"})"}},
      {"mv -f " + d + "/x " + d + "/y",
       {R"({"seq":4,"type":"FileDeleted","resource_id":"r6","enc_path":")" + (note_ / "r6.enc").string() +
            R"(","old_name":"y","old_folder":"/"})",
        R"({"seq":5,"type":"FileRenamed","resource_id":"r5","new_name":"y","old_name":"x","old_folder":"/"})"}},
      {"mv -n " + d + "/s.txt " + d + "/y", {}},
      {"mv " + d + "/b.txt " + d + "/B.TXT",
       {R"({"seq":6,"type":"FileRenamed","resource_id":"r2","new_name":"B.TXT","old_name":"b.txt","old_folder":"/"})"}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(run(step.command), "|0") << step.command;
    EXPECT_EQ(since(seen), step.records) << step.command;
    // Advances by the expected number, so a missing or surplus record also shows up in the steps
    // that follow.
    seen += step.records.size();
  }
  EXPECT_EQ(run("ls -f " + d), ".\n..\nB.TXT\nPapers\nPhotos\ns.txt\ny\n|0");
  EXPECT_EQ(run("ls -f " + d + "/Papers/Sub"), ".\n..\nb.txt\n|0");
  // Contents are found through the new paths; each of the three files still reads "stored".
  EXPECT_EQ(run("cat " + d + "/Papers/Sub/b.txt " + d + "/Photos/a.txt " + d + "/s.txt"), "storedstoredstored|0");
  // The kinds are kept apart as POSIX keeps them.
  ASSERT_EQ(run("mkdir " + d + "/E"), "|0");
  // A folder onto a file, a file onto a folder, and a folder onto one that still holds a.txt. E
  // has to be empty and new so that the last refusal comes from the target alone.
  const struct {
    const char* from;
    const char* to;
    int error;
  } refused[] = {{"Papers", "y", ENOTDIR}, {"y", "Photos", EISDIR}, {"E", "Photos", ENOTEMPTY}};
  for (const auto& r : refused) {
    errno = 0;
    EXPECT_EQ(::rename(m_->at(r.from).c_str(), m_->at(r.to).c_str()), -1) << r.from;
    EXPECT_EQ(errno, r.error) << r.from;
  }
  // Two names cannot trade places on the drive.
  errno = 0;
  EXPECT_EQ(::renameat2(AT_FDCWD, m_->at("s.txt").c_str(), AT_FDCWD, m_->at("y").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  // Six records from the steps and one for E make 7; the refused renames and the exchange added
  // nothing.
  EXPECT_EQ(records().size(), seen + 1);  // only E's FolderCreated

  // Deleting: the encrypted file stays on disk, its path goes with the record.
  EXPECT_EQ(run("rm " + d + "/Photos/a.txt"), "|0");
  EXPECT_EQ(
      since(seen + 1),
      (std::vector<std::string>{R"({"seq":8,"type":"FileDeleted","resource_id":"r3","enc_path":")" +
                                (note_ / "r3.enc").string() + R"(","old_name":"a.txt","old_folder":"/photos"})"}));
  EXPECT_TRUE(fs::exists(note_ / "r3.enc"));
  EXPECT_NE(run("rmdir " + d + "/Papers").find("Directory not empty"), std::string::npos);
  // Photos can go now because its last file was removed above. The two folders take records 9 and
  // 10 in the order given.
  EXPECT_EQ(run("rmdir " + d + "/E " + d + "/Photos && ls -f " + d), ".\n..\nB.TXT\nPapers\ns.txt\ny\n|0");
  EXPECT_EQ(records().back(), R"({"seq":10,"type":"FolderDeleted","virtual_path":"/photos"})");
}

}  // namespace
}  // namespace quillmar::drive
