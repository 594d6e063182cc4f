// The status, acknowledgement and stop commands behind the real dispatcher, on drives put
// into the slot by hand (their queues and counters filled in-process) and on a real mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/drive_status.h"
#include "quillmar/drive/drive_stop.h"
#include "quillmar/fuse/fuse_mounter.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::drive {
namespace {

namespace fs = std::filesystem;

// The sequence number stays 0 here; pushing the record assigns the real one, so a test that
// compares whole records has to fill it in by hand.
records::NewFileInfo new_file(const std::string& name) {
  return {0, "/" + name, name, 3, "text/plain", "r-" + name, 1};
}
records::RenameEvent folder_deleted(const std::string& path) { return {0, records::FolderDeleted{path}}; }

// Runs commands through the dispatcher against a slot the tests can reach directly. The host
// manages the same cell_ that the helpers change, so a state set here is what the next command
// sees. cell_ is declared before host_ because members are built in that order and the host's
// setup callback reads it.
class DriveCommands : public ::testing::Test {
 protected:
  DriveCommands()
      : host_([this](shell::StateRegistry& s) { s.manage(cell_); },
              [](shell::CommandTable& t) { register_drive_commands(t); }) {}
  void TearDown() override { os::disarm_all_faults(); }

  // A drive record without a mount, as the slot holds it once mounted.
  MountedDrive* put_drive(const std::string& note_folder = "/vault/book/n1") {
    auto d = std::make_unique<MountedDrive>();
    d->note_folder = note_folder;
    d->note_id = "n1";
    d->notebook_id = "nb";
    // Taken before the move below, which leaves d empty. The slot owns the drive, so the pointer
    // is good only as long as the slot keeps it.
    MountedDrive* raw = d.get();
    // The lock is held until the return, so no command can see the mounted state without its
    // drive.
    auto slot = cell_->slot.lock_ignoring_poison();
    slot->state = DriveSlot::State::kMounted;
    slot->drive = std::move(d);
    return raw;
  }
  // Leaving the mounted state destroys the drive, and pointers from put_drive dangle afterwards.
  // Setting kMounted here would not create a drive; put_drive does that.
  void set_state(DriveSlot::State state) {
    auto slot = cell_->slot.lock_ignoring_poison();
    slot->state = state;
    if (state != DriveSlot::State::kMounted) slot->drive.reset();
  }
  DriveSlot::State state() { return cell_->slot.lock_ignoring_poison()->state; }
  // Waits for the stop's last step on the pool (a guard against a step that never comes).
  bool becomes_empty() {
    return testing::wait_until([this] { return state() == DriveSlot::State::kEmpty; });
  }
  std::string call(const std::string& cmd, const Json& args = Json::object()) { return host_.call(cmd, args); }
  // Reduces a fetched list to its sequence numbers, in the order of the answer.
  std::vector<std::uint64_t> seqs(const std::string& cmd) {
    std::vector<std::uint64_t> out;
    for (const auto& item : Json::parse(call(cmd))) out.push_back(item["seq"].get<std::uint64_t>());
    return out;
  }
  // Files and events draw from the one counter next_seq_, so their numbers interleave in push
  // order across both queues.
  void push_files(MountedDrive& d, std::initializer_list<const char*> names) {
    for (const char* n : names) push_new_file(*d.shared.queues, next_seq_, new_file(n));
  }
  void push_events(MountedDrive& d, std::initializer_list<const char*> paths) {
    for (const char* p : paths) push_rename_event(*d.shared.queues, next_seq_, folder_deleted(p));
  }

  std::shared_ptr<DriveSlotCell> cell_ = std::make_shared<DriveSlotCell>();
  testing::CommandHost host_;
  std::atomic<std::uint64_t> next_seq_{1};
};

// Polling must not fail while no drive is there: each query has a neutral answer and
// acknowledgements succeed without effect. The three unmounted states may differ only in the
// switching question.
TEST_F(DriveCommands, NeutralAnswersUnlessMounted) {
  struct Case {
    const char* cmd;
    Json args;
    const char* answer;
  };
  const Case cases[] = {
      {"get_winfsp_new_files", Json::object(), "[]"},
      {"get_winfsp_rename_events", Json::object(), "[]"},
      {"ack_winfsp_new_files", {{"upToSeq", 5}}, "null"},
      {"ack_winfsp_rename_events", {{"upToSeq", 5}}, "null"},
      {"get_winfsp_open_handle_count", {{"notebookPath", ""}}, "0"},
      {"get_winfsp_cleanup_count", {{"notebookPath", ""}}, "0"},
      {"get_winfsp_write_handle_count", Json::object(), "0"},
      {"get_winfsp_write_handle_paths", Json::object(), "[]"},
      {"is_winfsp_drive_mounted", Json::object(), "false"},
      {"is_winfsp_note_mounted", {{"noteId", "n1"}}, "false"},
  };
  for (auto s : {DriveSlot::State::kEmpty, DriveSlot::State::kMounting, DriveSlot::State::kStopping}) {
    set_state(s);
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.answer) << c.cmd;
    // Switching means mounting or stopping; an empty slot is at rest, and so is a mounted one, as
    // checked below.
    EXPECT_EQ(call("winfsp_drive_switching"), s == DriveSlot::State::kEmpty ? "false" : "true");
  }
  put_drive();
  EXPECT_EQ(call("winfsp_drive_switching"), "false");
  EXPECT_EQ(call("is_winfsp_note_mounted", {{"noteId", "n1"}}), "true");
  // Note ids are compared exactly, including case.
  EXPECT_EQ(call("is_winfsp_note_mounted", {{"noteId", "N1"}}), "false");
}

TEST_F(DriveCommands, FetchesCopyAndAcknowledgementsRemoveUpToTheirNumber) {
  MountedDrive& d = *put_drive();
  push_files(d, {"a", "b"});  // 1, 2
  push_events(d, {"/x"});     // 3
  EXPECT_EQ(seqs("get_winfsp_new_files"), (std::vector<std::uint64_t>{1, 2}));
  // The second fetch gives the same numbers because fetching does not remove anything. A client
  // that fails before it acknowledges can fetch again.
  EXPECT_EQ(seqs("get_winfsp_new_files"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(call("get_winfsp_rename_events"), R"([{"seq":3,"type":"FolderDeleted","virtual_path":"/x"}])");
  push_files(d, {"c"});  // 4 arrives between the fetch and its acknowledgement
  // Removes 1 and 2 by number and not the whole queue, so 4, which the client has not seen,
  // survives.
  EXPECT_EQ(call("ack_winfsp_new_files", {{"upToSeq", 2}}), "null");
  EXPECT_EQ(seqs("get_winfsp_new_files"), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(seqs("get_winfsp_rename_events"), (std::vector<std::uint64_t>{3}));  // the other queue untouched
  EXPECT_EQ(call("ack_winfsp_rename_events", {{"upToSeq", 2}}), "null");         // below every number
  EXPECT_EQ(seqs("get_winfsp_rename_events"), (std::vector<std::uint64_t>{3}));
  // The largest 64-bit value has to pass through the JSON arguments intact, and it clears whatever
  // is queued.
  EXPECT_EQ(call("ack_winfsp_rename_events", {{"upToSeq", std::numeric_limits<std::uint64_t>::max()}}), "null");
  EXPECT_EQ(call("get_winfsp_rename_events"), "[]");

  // The number must be a non-negative integer: a negative, a fraction, a string and null are
  // refused before the queue is touched, which the fetch after the loop confirms.
  for (const Json& bad : {Json(-1), Json(1.5), Json("3"), Json(nullptr)}) {
    const std::string r = call("ack_winfsp_new_files", {{"upToSeq", bad}});
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.rfind("err:invalid args `upToSeq` for command `ack_winfsp_new_files`", 0), 0u) << r;
  }
  EXPECT_EQ(seqs("get_winfsp_new_files"), (std::vector<std::uint64_t>{4}));
}

// A notebook path selects the drive when it equals the note folder or is one of its parents.
// Counters are set to 3 and 2 so that a match can be told from the neutral 0, and the two counts
// from each other.
TEST_F(DriveCommands, NotebookPathSelectsTheDriveByItsNoteFolder) {
  MountedDrive& d = *put_drive("C:\\Vault\\Book\\Note1");
  d.shared.open_handle_count->store(3);
  d.shared.cleanup_count->store(2);
  struct Case {
    Json path;  // null: the key left out
    bool matches;
  };
  // Slash direction and a trailing slash make no difference, but case does. "C:\\Vault\\Bo" is a
  // prefix of the text yet ends inside a segment, so it must not match, and neither must a path
  // below the note folder.
  const Case cases[] = {{"C:\\Vault\\Book", true},
                        {"C:/Vault/Book/", true},
                        {"C:\\Vault\\Book\\Note1", true},
                        {"", true},
                        {"/", true},
                        {"\\", true},
                        {"C:\\Vault\\Bo", false},
                        {"c:\\vault\\book", false},
                        {"C:\\Vault\\Book2", false},
                        {"C:\\Vault\\Book\\Note1\\x", false}};
  for (const auto& c : cases) {
    const Json args = {{"notebookPath", c.path}};
    EXPECT_EQ(call("get_winfsp_open_handle_count", args), c.matches ? "3" : "0") << c.path;
    EXPECT_EQ(call("get_winfsp_cleanup_count", args), c.matches ? "2" : "0") << c.path;
    EXPECT_EQ(call("is_winfsp_drive_mounted", args), c.matches ? "true" : "false") << c.path;
  }
  // Absent or null stands for any drive where the path is optional, and is refused where not.
  for (const Json& args : {Json::object(), Json{{"notebookPath", nullptr}}}) {
    EXPECT_EQ(call("is_winfsp_drive_mounted", args), "true");
    EXPECT_EQ(call("get_winfsp_open_handle_count", args).rfind("err:invalid args `notebookPath`", 0), 0u);
  }
  // Optional covers absent and null only; a value of the wrong type is still refused.
  EXPECT_EQ(call("is_winfsp_drive_mounted", {{"notebookPath", 7}}).rfind("err:invalid args `notebookPath`", 0), 0u);
}

TEST_F(DriveCommands, WriteHandlesCountHandlesAndListDistinctPathsInByteOrder) {
  MountedDrive& d = *put_drive();
  **d.shared.write_handles->lock() = {{1, "\\b.txt"}, {2, "\\A.txt"}, {3, "\\a.txt"}, {4, "\\a.txt"}};
  // Handles 3 and 4 have the same file open: the count is 4 while the path list has three entries.
  EXPECT_EQ(call("get_winfsp_write_handle_count"), "4");
  // Byte order puts the capital "A" before "a" and "b", whatever the handle numbers are.
  EXPECT_EQ(call("get_winfsp_write_handle_paths", {{"notebookPath", "/vault"}}), R"(["\\A.txt","\\a.txt","\\b.txt"])");
  EXPECT_EQ(call("get_winfsp_write_handle_count", {{"notebookPath", "/other"}}), "0");
  EXPECT_EQ(call("get_winfsp_write_handle_paths", {{"notebookPath", "/other"}}), "[]");
  d.shared.write_handles->poison();  // read all the same
  EXPECT_EQ(call("get_winfsp_write_handle_count"), "4");
}

// A poisoned slot means a task failed while holding it, so its content may be half changed. These
// commands report that, even a forced stop, and only the plain mounted question still answers from
// the slot.
TEST_F(DriveCommands, PoisonedSlotFailsEveryCommandButTheMountedQuestion) {
  put_drive();
  cell_->slot.poison();
  const std::pair<const char*, Json> commands[] = {
      {"get_winfsp_new_files", Json::object()},
      {"ack_winfsp_new_files", {{"upToSeq", 1}}},
      {"get_winfsp_cleanup_count", {{"notebookPath", ""}}},
      {"get_winfsp_write_handle_paths", Json::object()},
      {"is_winfsp_note_mounted", {{"noteId", "n1"}}},
      {"winfsp_drive_switching", Json::object()},
      {"stop_and_drain_winfsp_drive", {{"force", true}}},
  };
  for (const auto& [cmd, args] : commands) {
    EXPECT_EQ(call(cmd, args), "err:mutex lock error: poisoned lock: another task failed inside") << cmd;
  }
  EXPECT_EQ(call("is_winfsp_drive_mounted"), "true");
}

// The file manager is a real program: a stand-in on PATH that writes down its argument.
TEST_F(DriveCommands, OpenDriveInExplorerStartsTheOpenerForOneUpperCaseLetter) {
  testing::TempDir bin;
  const fs::path log = bin / "opened";
  // The script appends one line per start, so the log shows how often it ran and with which path.
  // It gets by with a PATH that holds only this folder, as the shell has an absolute path and echo
  // is built into it.
  testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH belongs to the whole process, so the old value is kept for the end of the test.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.str().c_str(), 1);
  ::setenv("QUILLMAR_DRIVE_ROOT", "/drives", 1);
  // Refused are a lower-case letter, nothing before the colon, two letters, a path and a digit.
  for (const char* bad : {"e", "", ":", "EF", "E:\\", "1"}) {
    EXPECT_EQ(call("open_drive_in_explorer", {{"driveLetter", bad}}), "err:無効なドライブレターです") << bad;
  }
  // Trailing colons are dropped, however many: "E::" opens the same folder as "E".
  for (const char* good : {"E", "E:", "E::"})
    EXPECT_EQ(call("open_drive_in_explorer", {{"driveLetter", good}}), "null");
  std::string opened;
  // The answer can arrive before the script has written its line, so the log is polled until it
  // holds three line ends.
  testing::wait_until([&] {
    opened = fs::exists(log) ? testing::read_file(log) : "";
    return std::count(opened.begin(), opened.end(), '\n') >= 3;
  });
  EXPECT_EQ(opened, "/drives/E\n/drives/E\n/drives/E\n");
  ::setenv("PATH", (bin / "none").c_str(), 1);
  // PATH now names a folder that was never created, so the opener cannot be found. The error
  // carries the system's number, 2 for a missing file.
  const std::string failed = call("open_drive_in_explorer", {{"driveLetter", "E"}});
  EXPECT_EQ(failed.rfind("err:explorer.exe 起動エラー: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("os error 2"), std::string::npos) << failed;
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("QUILLMAR_DRIVE_ROOT");
}

TEST_F(DriveCommands, StopAnswersEmptyWhenNothingIsMountedAndAbandonsAMountUnderWay) {
  const char* empty = R"({"new_files":[],"rename_events":[]})";
  // Stopping with nothing mounted is a success with an empty result, not an error, and leaves the
  // slot empty.
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", false}}), empty);
  EXPECT_EQ(state(), DriveSlot::State::kEmpty);
  set_state(DriveSlot::State::kMounting);
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", false}}), empty);
  // A mount under way is not waited for. The stop answers at once and leaves this flag in the slot
  // for the mount.
  EXPECT_TRUE(cell_->slot.lock_ignoring_poison()->abandon);
  set_state(DriveSlot::State::kStopping);
  // Force overrides open writers, not a stop that is already running.
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", true}}), "err:winfsp-stopping");
  // The slot is still stopping here, yet the answer is about the arguments: they are checked
  // before the state. force is required, and a timeout must not be negative.
  for (const Json& bad : {Json{{"force", "yes"}}, Json::object(), Json{{"force", true}, {"cleanupTimeoutMs", -5}}}) {
    const std::string r = call("stop_and_drain_winfsp_drive", bad);
    EXPECT_EQ(r.rfind("err:invalid args `", 0), 0u) << r;
  }
}

// Pushes a, /x, /y, b in turn, so the files get 1 and 4 and the events 2 and 3.
TEST_F(DriveCommands, OpenWritersBlockAStopUnlessForcedAndTheDrainKeepsQueueOrder) {
  MountedDrive& d = *put_drive();
  push_files(d, {"a"});
  push_events(d, {"/x", "/y"});
  push_files(d, {"b"});
  **d.shared.write_handles->lock() = {{1, "\\a.txt"}, {2, "\\a.txt"}};
  // The suffix counts handles, not files: two handles on one path give 2.
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", false}}), "err:winfsp-open-handles:2");
  // A refused stop must change nothing, so the drive stays mounted and its queues stay full.
  EXPECT_EQ(state(), DriveSlot::State::kMounted);
  EXPECT_EQ(seqs("get_winfsp_new_files"), (std::vector<std::uint64_t>{1, 4}));
  // A null timeout is accepted and stands for the default. No cleanup is counted here, so there is
  // nothing to wait for.
  const std::string drained = call("stop_and_drain_winfsp_drive", {{"force", true}, {"cleanupTimeoutMs", nullptr}});
  records::DrainResult expected;
  expected.new_files = {new_file("a"), new_file("b")};
  expected.new_files[0].seq = 1;
  expected.new_files[1].seq = 4;
  expected.rename_events = {folder_deleted("/x"), folder_deleted("/y")};
  expected.rename_events[0].seq = 2;
  expected.rename_events[1].seq = 3;
  // Compares the whole text, which fixes the order in both lists and the numbers along with them.
  EXPECT_EQ(drained, json::to_text(expected));
  EXPECT_TRUE(becomes_empty());
  EXPECT_EQ(call("get_winfsp_new_files"), "[]");
}

// Cleanups in flight, on a manual clock: the stop polls in 20 ms steps of that clock.
TEST_F(DriveCommands, StopWaitsForCleanupsUpToItsTimeoutAndTheSlotEmptiesAfterTheLast) {
  os::ManualClock clock;
  // The clock is set for the whole process, so it must be taken out again before this local one
  // goes out of scope.
  os::set_clock(&clock);
  struct Case {
    Json timeout;  // null: the default
    bool cleanup_ends;
  };
  // One cleanup ends within the default timeout, one outlasts 100 ms, and one meets a timeout of
  // 0, where the stop may not wait at all.
  const Case cases[] = {{nullptr, true}, {100, false}, {0, false}};
  for (const auto& c : cases) {
    MountedDrive& d = *put_drive();
    // From here on the test works through these two and not through d, which belongs to the slot
    // and goes once the slot gives it up.
    auto cleanups = d.shared.cleanup_count;
    auto queues = d.shared.queues;
    cleanups->store(1);
    push_files(d, {"before"});
    const std::int64_t start = clock.mono_millis();
    // The stop blocks until the clock moves or the cleanup ends, so it needs its own thread while
    // this one drives the clock.
    auto stop = std::async(std::launch::async, [&] {
      return call("stop_and_drain_winfsp_drive", {{"force", false}, {"cleanupTimeoutMs", c.timeout}});
    });
    if (c.cleanup_ends) {
      // What the cleanup queues before it ends is in the answer.
      while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
             clock.mono_millis() - start < 1000) {
        clock.advance(std::chrono::milliseconds(20));
      }
      // Up to 1000 ms have passed on the manual clock, 50 steps of 20 ms, and the stop must still
      // be waiting under its default timeout.
      EXPECT_NE(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
      // The file has to be queued before the counter drops. In the other order the stop could see
      // 0, drain the queue and answer without "during".
      push_new_file(*queues, next_seq_, new_file("during"));
      cleanups->store(0);
    }
    // With a timeout of 0 the clock is left alone, so that the check below can demand that no time
    // passed.
    while (c.timeout != 0 && stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.advance(std::chrono::milliseconds(20));
    }
    const Json drained = Json::parse(stop.get());
    // "before" is in the answer either way; "during" joins it only in the case where the cleanup
    // finished.
    EXPECT_EQ(drained["new_files"].size(), c.cleanup_ends ? 2u : 1u) << c.timeout;
    if (c.timeout == 100) {
      EXPECT_GE(clock.mono_millis() - start, 100);
    }
    if (c.timeout == 0) {
      EXPECT_EQ(clock.mono_millis(), start);
    }
    // Running out of time ends the wait for the answer, not the stop itself. The slot stays in the
    // stopping state while a cleanup is counted, and a second stop is refused, forced or not.
    if (!c.cleanup_ends) {
      EXPECT_EQ(state(), DriveSlot::State::kStopping);  // until the last cleanup ends
      EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", true}}), "err:winfsp-stopping");
      cleanups->store(0);
    }
    // The rest of the stop also waits on the manual clock, so it has to keep moving. The short
    // sleep is real time and lets the other threads run.
    while (state() != DriveSlot::State::kEmpty) {
      clock.advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  os::set_clock(nullptr);
}

TEST_F(DriveCommands, AFailedStopAnswersChannelClosedAndStillEmptiesTheSlot) {
  MountedDrive& d = *put_drive();
  push_files(d, {"a"});
  // The throw hits the drain, so no result reaches the waiting command and it reports a closed
  // channel.
  os::arm_fault("drive.stop.drain", os::FaultAction::kThrow);
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", true}}), "err:winfsp stop join error: channel closed");
  // If the slot stayed in the stopping state after the failure, every later stop would be refused.
  EXPECT_TRUE(becomes_empty());
}

// A real mount: once the stop has answered, the folder is no mount point any more.
TEST_F(DriveCommands, StopUnmountsARealDrive) {
  testing::TempDir tmp;
  ::setenv("QUILLMAR_DRIVE_ROOT", (tmp / "drives").c_str(), 1);
  fs::create_directories(tmp / "book" / "n1");
  DriveServices services;
  services.mounter = fuse::make_fuse_mounter();
  keys::NotebookKeyIndex index;
  keys::MasterKeyBytesCache cache;
  keys::NotebookKeyPins pins;
  // The key is registered under the same notebook id that the mount arguments name below.
  ASSERT_TRUE(keys::register_notebook_key({index, cache, pins}, "nb", std::string(64, 'a'), "main").ok());
  MountArgs a;
  a.note_id = "n1";
  a.note_folder = (tmp / "book" / "n1").string();
  a.notebook_root = (tmp / "book").string();
  a.notebook_id = "nb";
  a.file_extension = "enc";
  a.drive_letter = "M";
  ASSERT_TRUE(mount_winfsp_drive(*cell_, services, index, host_.runtime, nullptr, tmp.str(), a).ok());
  // mountpoint -q prints nothing and answers by its exit status, 0 for a mount point. The folder
  // is the drive root joined with the letter.
  const std::string is_mount = "mountpoint -q '" + (tmp / "drives" / "M").string() + "'";
  EXPECT_EQ(std::system(is_mount.c_str()), 0);
  EXPECT_EQ(call("is_winfsp_drive_mounted", {{"notebookPath", (tmp / "book").string()}}), "true");
  EXPECT_EQ(call("stop_and_drain_winfsp_drive", {{"force", false}}), R"({"new_files":[],"rename_events":[]})");
  // Checked straight after the answer and before any waiting: the unmount has to be complete by
  // then, while the slot itself may empty a little later.
  EXPECT_NE(std::system(is_mount.c_str()), 0);
  EXPECT_TRUE(becomes_empty());
  ::unsetenv("QUILLMAR_DRIVE_ROOT");
}

}  // namespace
}  // namespace quillmar::drive
