// The drive slot, the mount command and the change-notification merge, with real FUSE
// mounts under a private drive root.
#include "quillmar/drive/drive_mount.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

#include "drive_fixture.h"
#include "quillmar/drive/drive_volume.h"
#include "quillmar/fuse/fuse_mounter.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// The arguments follow the field order of ChangeNotification: path, filter, action. All paths here
// are drive paths with a leading backslash, and "\\" alone is the drive's root.
ChangeNotification item(std::string path, std::uint32_t filter, std::uint32_t action) {
  return {std::move(path), filter, action};
}

// Each case feeds a batch to the merge and compares the whole resulting vector, so the order of
// what is sent counts as much as its content. Entries with equal path and action collapse into the
// first one, whose filter is kept. Paths are compared by exact case, so "\\a.txt" and "\\A.TXT"
// both stay.
TEST(ChangeNotificationMerge, Cases) {
  struct Case {
    const char* name;
    std::vector<ChangeNotification> batch;
    std::vector<ChangeNotification> sent;
  };
  const auto added = item("\\a.txt", kNotifyFileName, kActionAdded);
  std::vector<ChangeNotification> many;
  // 256 distinct entries are the largest batch expected to pass through unchanged; the next case
  // goes one over.
  for (int i = 0; i < 256; ++i) many.push_back(item("\\f" + std::to_string(i), kNotifyFileName, kActionAdded));
  std::vector<ChangeNotification> over;
  // 200 files in \photos and 57 in the root make 257 distinct entries. The merge then drops the
  // single names and sends one "modified" per parent folder, in the order the parents first
  // appear: \photos, then the root. Whether the files were added or removed no longer shows.
  for (int i = 0; i < 200; ++i) over.push_back(item("\\photos\\p" + std::to_string(i), kNotifyFileName, kActionAdded));
  for (int i = 0; i < 57; ++i) over.push_back(item("\\r" + std::to_string(i), kNotifyFileName, kActionRemoved));
  const Case cases[] = {
      {"empty", {}, {}},
      {"three identical", {added, added, added}, {added}},
      {"same path and action, other filter",
       {item("\\a.txt", kNotifyFileName, kActionRemoved), item("\\a.txt", kNotifyDirName, kActionRemoved)},
       {item("\\a.txt", kNotifyFileName, kActionRemoved)}},
      {"case differs",
       {item("\\a.txt", kNotifyFileName, kActionRenamedOldName),
        item("\\A.TXT", kNotifyFileName, kActionRenamedOldName)},
       {item("\\a.txt", kNotifyFileName, kActionRenamedOldName),
        item("\\A.TXT", kNotifyFileName, kActionRenamedOldName)}},
      {"256 distinct", many, many},
      {"257 distinct",
       over,
       {item("\\photos", kNotifyDirName, kActionModified), item("\\", kNotifyDirName, kActionModified)}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_change_notifications(c.batch), c.sent) << c.name;
}

// Follows a notification from the queue to the kernel message. Taking an empty list yields
// nothing, and one take empties the list, so a second take straight after finds nothing. An
// addition becomes an entry invalidation, since a name changed; a modification becomes an inode
// invalidation carrying the path of the changed node itself.
TEST(ChangeNotificationMerge, ListIsTakenWholeAndModifiedNamesTheNode) {
  ChangeNotificationList list{"change_notifications"};
  EXPECT_FALSE(take_change_notifications(list));
  queue_change_notify(list, item("\\d", kNotifyDirName, kActionAdded));
  queue_change_notify(list, item("\\d\\x", kNotifyLastWrite | kNotifySize, kActionModified));
  auto taken = take_change_notifications(list);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(take_change_notifications(list));
  auto inv = invalidations_for(merge_change_notifications(std::move(*taken)));
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0].kind, fuse::Invalidation::Kind::kEntry);
  EXPECT_EQ(inv[1].kind, fuse::Invalidation::Kind::kInode);
  EXPECT_EQ(inv[1].path, "\\d\\x");
  // With the list's lock poisoned, queueing must not throw and the take must report nothing, so a
  // failure in one drive operation does not spread through notifications.
  list.poison();
  queue_change_notify(list, item("\\e", kNotifyDirName, kActionAdded));
  EXPECT_FALSE(take_change_notifications(list));
}

// A reservation succeeds from the empty state alone and moves the slot to mounting. The other
// states answer with an error of their own.
TEST(DriveSlot, ReserveFromEachState) {
  struct Case {
    DriveSlot::State from;
    const char* error;  // none: reserved
  };
  const Case cases[] = {{DriveSlot::State::kEmpty, nullptr},
                        {DriveSlot::State::kMounting, "winfsp-mounting"},
                        {DriveSlot::State::kMounted, "already-mounted"},
                        {DriveSlot::State::kStopping, "winfsp-stopping"}};
  for (const auto& c : cases) {
    DriveSlot slot;
    slot.state = c.from;
    Status s = reserve_drive_slot(slot);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(slot.state, DriveSlot::State::kMounting);
    } else {
      EXPECT_EQ(s.message(), c.error);
      // A refused reservation leaves the state as it was, so the mount or stop already in progress
      // still finds the slot the way it set it.
      EXPECT_EQ(slot.state, c.from);
    }
  }
}

// Runs the mount command against a real FUSE mounter with one registered key. The environment
// variable places drives under root_, so drive "Q" appears at root_ / "Q".
class DriveMount : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "drives";
    ::setenv("QUILLMAR_DRIVE_ROOT", root_.c_str(), 1);
    note_ = tmp_.path() / "book" / "notes" / "n1";
    fs::create_directories(note_);
    services_.mounter = fuse::make_fuse_mounter();
    // Both callbacks record the folder under mu_, because a mount can run on another thread than
    // the test body, as the reload test does with std::async.
    services_.grant_asset_scope = [this](const std::string& d) {
      std::lock_guard l(mu_);
      granted_.push_back(d);
      return Status::Ok();
    };
    services_.withdraw_asset_scope = [this](const std::string& d) {
      std::lock_guard l(mu_);
      withdrawn_.push_back(d);
    };
    keys::KeyState k{index_, cache_, pins_};
    // 64 hex digits decode to the 32 bytes that the mount command demands of a key.
    ASSERT_TRUE(keys::register_notebook_key(k, "nb", std::string(64, 'a'), "main").ok());
  }
  void TearDown() override {
    // The drive is stopped first, while the services and keys it was mounted with still exist.
    stop_drive_at_exit(cell_);
    os::disarm_all_faults();
    // The listener set by the reload test refers to a promise local to its loop, so it must not
    // stay installed once that test has ended.
    os::set_fault_hold_listener(nullptr);
    ::unsetenv("QUILLMAR_DRIVE_ROOT");
  }

  MountArgs args(std::string letter) {
    MountArgs a;
    a.note_id = "n1";
    a.note_folder = note_.string();
    a.notebook_root = (tmp_.path() / "book").string();
    a.notebook_id = "nb";
    a.file_extension = "enc";
    // This one folder is why a successful mount reports one folder and no files; the drive shows
    // it as "Docs".
    a.resource_folders.push_back({"f1", "docs", std::nullopt, std::string("Docs")});
    a.drive_letter = std::move(letter);
    return a;
  }
  Result<records::MountResult> mount(MountArgs a) {
    return mount_winfsp_drive(cell_, services_, index_, runtime_, nullptr, (tmp_.path() / "data").string(),
                              std::move(a));
  }
  DriveSlot::State state() { return cell_.slot.lock_ignoring_poison()->state; }
  // mountpoint exits with 0 for a mount point, and std::system then returns 0 as well. The path
  // sits in single quotes for the shell, so it must not contain one.
  bool is_mount(const fs::path& p) { return std::system(("mountpoint -q '" + p.string() + "'").c_str()) == 0; }
  // Returns the output of stat with its trailing newline, which is why the caller searches for
  // "fuse" within it. When popen fails the result is empty and that search fails the test.
  std::string fs_type(const fs::path& p) {
    std::string out;
    if (FILE* f = ::popen(("stat -f -c %T '" + p.string() + "'").c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
      ::pclose(f);
    }
    return out;
  }

  // Members are destroyed in reverse order: cell_ goes before the runtime, the keys and the
  // services, and the mutex and lists that the service callbacks use outlive services_.
  testing::TempDir tmp_;
  fs::path root_;
  fs::path note_;
  std::mutex mu_;
  std::vector<std::string> granted_;
  std::vector<std::string> withdrawn_;
  DriveServices services_;
  keys::NotebookKeyIndex index_;
  keys::MasterKeyBytesCache cache_;
  keys::NotebookKeyPins pins_;
  shell::Runtime runtime_{2, 4};
  DriveSlotCell cell_;
};

TEST_F(DriveMount, MountsShowsTheNoteAndRefusesASecondMount) {
  auto r = mount(args("q::"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The result repeats the letter exactly as given, while the folder uses the normalized form:
  // "q::" mounts at "Q".
  EXPECT_EQ(r->drive_letter, "q::");
  EXPECT_EQ(r->folder_count, 1u);
  EXPECT_EQ(r->file_count, 0u);
  const fs::path dir = root_ / "Q";
  EXPECT_TRUE(is_mount(dir));
  EXPECT_NE(fs_type(dir).find("fuse"), std::string::npos) << fs_type(dir);
  EXPECT_TRUE(fs::is_directory(dir / "Docs"));
  EXPECT_TRUE(fs::is_directory(dir / "docs"));  // names are looked up without case
  EXPECT_EQ(state(), DriveSlot::State::kMounted);

  // Another letter does not help, because the slot holds one drive whatever its name.
  auto second = mount(args("R"));
  EXPECT_EQ(second.status().message(), "already-mounted");
  EXPECT_TRUE(is_mount(dir));

  stop_drive_at_exit(cell_);
  EXPECT_FALSE(is_mount(dir));
  EXPECT_EQ(state(), DriveSlot::State::kEmpty);
  // Taken only after the stop: the withdraw callback locks the same mutex, so holding it across
  // the stop could deadlock.
  std::lock_guard l(mu_);
  EXPECT_EQ(granted_, std::vector<std::string>{dir.string()});
  EXPECT_EQ(withdrawn_, std::vector<std::string>{dir.string()});
}

// A page reload or the key's removal while the mount runs: the mount completes, then its
// drive is stopped and the command fails.
TEST_F(DriveMount, ReloadOrKeyRemovalDuringTheMountStopsItsDrive) {
  // The key's removal has to come last. Without the key the following round's mount would be
  // refused before its hold point, and the wait for that point would not end.
  const std::function<void()> meanwhile[] = {
      [this] { abandon_pending_mount(*cell_.slot.lock_ignoring_poison()); },
      [this] { ASSERT_TRUE(keys::revoke_notebook_key(index_, cache_, keys::EvictionTargets{}, "nb").ok()); },
  };
  for (const auto& step : meanwhile) {
    // A promise can be fulfilled once, so each round needs its own.
    std::promise<void> reached;
    // The listener is in place before the fault is armed and the mount starts, so the moment of
    // the hold cannot be missed.
    os::set_fault_hold_listener([&](const std::string&) { reached.set_value(); });
    os::arm_fault("drive.mount.mounted", os::FaultAction::kHold);
    // The mount blocks at the hold point, so it needs a thread of its own while this one performs
    // the step and then releases it.
    auto pending = std::async(std::launch::async, [&] { return mount(args("S")); });
    reached.get_future().wait();
    // The kernel already shows the mount although the command has not returned, so abandoning it
    // has to undo a live mount.
    EXPECT_TRUE(is_mount(root_ / "S"));
    step();
    os::release_fault("drive.mount.mounted");
    auto r = pending.get();
    os::disarm_all_faults();
    EXPECT_EQ(r.status().message(), "winfsp-mount-abandoned");
    EXPECT_FALSE(is_mount(root_ / "S"));
    EXPECT_EQ(state(), DriveSlot::State::kEmpty);
  }
  std::lock_guard l(mu_);
  // One withdrawal per round: an abandoned mount gives back the asset scope too.
  EXPECT_EQ(withdrawn_.size(), 2u);
}

TEST(NestedResources, ShardFolderNames) {
  struct Case {
    const char* name;
    bool shard;
  };
  // Accepted are two ASCII characters, here letters, digits, "-" or "_", and "res_" followed by
  // digits alone. The name starting with \xc3\xa9 shows two characters but has three bytes and is
  // refused.
  const Case cases[] = {{"ab", true},         {"a1", true},    {"-_", true},     {"res_0001", true},
                        {"res_7", true},      {"res_", false}, {"abc", false},   {"a", false},
                        {"\xc3\xa9x", false}, {"a/", false},   {"res_1a", false}};
  for (const auto& c : cases) EXPECT_EQ(is_resource_shard_dir_name(c.name), c.shard) << c.name;
}

// The map's keys are folder paths relative to the note folder, with "" for the note folder itself.
// A match needs a folder with a shard name and in it a file name containing "resources" in any
// case. A folder that could not be listed counts as a match, since its content is unknown.
TEST(NestedResources, Listings) {
  struct Case {
    const char* name;
    std::vector<std::string> failed;
    std::unordered_map<std::string, std::vector<std::string>> files;
    bool nested;
  };
  const Case cases[] = {
      {"root failed to list", {""}, {}, true},
      {"shard failed to list", {"ab"}, {}, true},
      {"two-letter folder, capitals", {}, {{"ab", {"My RESOURCES.txt"}}}, true},
      {"one level deeper", {}, {{"ab/cd", {"resources"}}}, false},
      {"res_ folder with digits", {}, {{"res_0001", {"old-resources-list.json"}}}, true},
      {"res_ alone", {}, {{"res_", {"resources"}}}, false},
      {"the note folder itself", {}, {{"", {"resources"}}}, false},
  };
  for (const auto& c : cases) {
    DataDirListing listing;
    listing.failed_dirs = c.failed;
    listing.folder_files = c.files;
    EXPECT_EQ(has_nested_resources_folder(listing), c.nested) << c.name;
  }
}

TEST_F(DriveMount, RefusalsLeaveTheSlotEmpty) {
  // A file left in the folder of drive T makes that mount point non-empty, hence ENOTEMPTY in the
  // first case.
  put(root_ / "T" / "left.txt");
  struct Case {
    const char* name;
    MountArgs a;
    std::string error;
  };
  MountArgs blank = args("U");
  // The last character is the ideographic space U+3000, so the blank check has to know more than
  // ASCII whitespace.
  blank.notebook_root = " \t\u3000";
  MountArgs no_id = args("U");
  no_id.notebook_id.reset();
  MountArgs two = args("QQ");
  MountArgs path_like = args("../x");
  const Case cases[] = {
      {"folder not empty", args("T:"), mount_point_error("T", os::strerror_text(ENOTEMPTY))},
      {"blank root", blank, "notebook_root_required"},
      {"no notebook", no_id, "notebook_key_unresolved"},
      {"two letters", two, mount_point_error("QQ", os::strerror_text(EINVAL))},
      {"a path", path_like, mount_point_error("../x", os::strerror_text(EINVAL))},
  };
  for (const auto& c : cases) {
    auto r = mount(c.a);
    EXPECT_EQ(r.status().message(), c.error) << c.name;
    EXPECT_EQ(state(), DriveSlot::State::kEmpty) << c.name;
  }
  // From root_, "../x" would lead to this path beside the drive root, so the refusal must come
  // before any folder is created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  EXPECT_TRUE(mount(args("U")).ok());  // the next mount is accepted
}

TEST_F(DriveMount, KeyChecksInOrder) {
  keys::KeyState k{index_, cache_, pins_};
  // 32 hex digits make a 16-byte key. Registration accepts it, and the length is refused only when
  // the mount asks for 32 bytes.
  ASSERT_TRUE(keys::register_notebook_key(k, "short", std::string(32, 'b'), "main").ok());
  MountArgs short_key = args("V");
  short_key.notebook_id = "short";
  EXPECT_EQ(mount(short_key).status().message(), "key must be 32 bytes, got 16");
  // An id with no registered key gives the same error as a mount with no notebook id at all.
  MountArgs unknown = args("V");
  unknown.notebook_id = "missing";
  EXPECT_EQ(mount(unknown).status().message(), "notebook_key_unresolved");
  EXPECT_EQ(state(), DriveSlot::State::kEmpty);
}

// The tick takes what the operations queued and the kernel is told: a folder taken out of
// the namespace is gone for the programs that just looked at it.
TEST(DriveNotifications, TickTakesTheListAndTheKernelForgets) {
  testing::TempDir tmp;
  const fs::path note = tmp.path() / "note";
  const fs::path dir = tmp.path() / "mnt";
  fs::create_directories(note);
  fs::create_directories(dir);
  DriveMountInputs in;
  in.note_folder = note.string();
  in.notebook_root = tmp.path().string();
  in.file_extension = "enc";
  in.resource_folders.push_back({"f1", "docs", std::nullopt, std::string("Docs")});
  DataDirListing listing = winfsp_list_data_dir(note.string(), 10);
  auto ctx = build_drive_context(in, listing, DriveShared{});
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  // The pointer is taken before the context moves into the volume. It stays valid as long as the
  // host keeps the volume, so it is not to be used after the unmount.
  DriveFileSystem* fs_ctx = ctx->get();
  auto volume = std::make_shared<DriveVolume>(std::move(*ctx));
  auto mounter = fuse::make_fuse_mounter();
  auto mounted = mounter->mount(dir.string(), volume);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<fuse::MountedVolume>>(mounted));
  auto host = std::move(std::get<std::unique_ptr<fuse::MountedVolume>>(mounted));
  volume.reset();  // the host alone holds the context now

  // Waits for a tick to take the list (a guard against a tick that never comes, not a
  // speed check).
  auto taken = [fs_ctx] {
    // The lock is held for one look at a time, which lets the tick get at the list between two
    // polls.
    return testing::wait_until([fs_ctx] { return (**fs_ctx->change_notifications.lock()).empty(); });
  };
  // The first tick, then a later one: ticks go on after the first.
  queue_change_notify(fs_ctx->change_notifications, item("\\none", kNotifyFileName, kActionAdded));
  EXPECT_TRUE(taken());
  // This look puts "Docs" into the kernel's entry cache. Without it the last check would pass even
  // if no invalidation were sent.
  ASSERT_TRUE(fs::is_directory(dir / "Docs"));
  (**fs_ctx->folders.write()).erase("\\docs");
  // Queued after the erase, so a lookup that follows the invalidation cannot find the folder
  // again. The map's key is lower case, but the notification carries "Docs", the name under which
  // the kernel cached the entry.
  queue_change_notify(fs_ctx->change_notifications, item("\\Docs", kNotifyDirName, kActionRemoved));
  EXPECT_TRUE(taken());
  // The tick tells the kernel just after it has taken the list. The ticks run one after
  // another, so once the next one has taken a list the kernel was told; within the
  // adapter's one-second entry cache, a kernel never told would still show the folder.
  queue_change_notify(fs_ctx->change_notifications, item("\\none", kNotifyFileName, kActionAdded));
  EXPECT_TRUE(taken());
  EXPECT_FALSE(fs::exists(dir / "Docs"));
  host->unmount();
  EXPECT_NE(std::system(("mountpoint -q '" + dir.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace quillmar::drive
