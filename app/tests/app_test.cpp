// Start-up state and the headless program end to end.
#include "quillmar/app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::app {
namespace {

TEST(Startup, ManagedStateInRegistrationOrder) {
  shell::StateRegistry states;
  register_managed_state(states);
  EXPECT_EQ(states.order(), (std::vector<std::string>{"BatchCancelState",
                                                      "ClipboardPromptSuppressedState",
                                                      "BrowserAcceleratorSuppressedState",
                                                      "ThumbnailCancelState",
                                                      "MasterKeyBytesCache",
                                                      "NotebookKeyIndex",
                                                      "NotebookKeyPins",
                                                      "KeyMismatchVerdicts",
                                                      "PendingRecoveryDisplay",
                                                      "NotebookRootIndex",
                                                      "MigrationInFlight",
                                                      "NotesDbWriteMarker",
                                                      "ActiveWatcher",
                                                      "NoteDbPool",
                                                      "PinIndexLocks",
                                                      "OrderIndexLocks",
                                                      "MetaIndexLocks",
                                                      "VaultPrefsLocks",
                                                      "OpLogState",
                                                      "DragFileStoreHandle",
                                                      "DriveSlot",
                                                      "DriveServices"}));
}

TEST(Startup, Options) {
  auto o = parse_options({"--headless", "--data-dir", "/tmp/qm"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->mode, Options::Mode::kHeadless);
  EXPECT_EQ(o->data_dir, "/tmp/qm");
  EXPECT_FALSE(parse_options({"--bogus"}).ok());
  EXPECT_FALSE(parse_options({"--port", "70000"}).ok());
}

// Runs the real binary with `input` on stdin and returns its stdout.
std::string run_headless(const std::string& input, const std::string& data_dir) {
  auto run = quillmar::testing::run_headless_script(QUILLMAR_BINARY, input, data_dir);
  EXPECT_EQ(run.exit_code, 0);
  return run.out;
}

TEST(Headless, UnknownCommandAndBadLines) {
  quillmar::testing::TempDir data;
  EXPECT_EQ(run_headless("{\"id\":1,\"cmd\":\"nope\",\"args\":{}}\n{\"id\":2}\n", data.str()),
            "{\"id\":1,\"err\":\"Command nope not found\"}\n"
            "{\"id\":2,\"err\":\"ipc: a message needs a \\\"cmd\\\" string\"}\n");
}

// What a drop target reads from 127.0.0.1:`port` for `request`, until the server closes.
std::string fetch_loopback(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// The headless program's set-up starts the drag-out server, so a prepared file can be
// fetched while the program runs.
TEST(Headless, DragOutServerRunsFromStartUp) {
  quillmar::testing::TempDir data;
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, data.str());
  const std::string line = program.call(
      R"({"id":1,"cmd":"prepare_drag_http","args":{"base64Data":"aGk=","mimeType":"text/plain","filename":"hi.txt"}})");
  Json reply = Json::parse(line);
  ASSERT_TRUE(reply.contains("ok")) << line;
  const int port = reply["ok"][0].get<int>();
  const std::string token = reply["ok"][1].get<std::string>();
  EXPECT_GT(port, 0);
  EXPECT_EQ(fetch_loopback(port, "GET /drag/" + token + "/hi.txt HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nContent-Disposition: attachment; "
            "filename=\"hi.txt\"; filename*=UTF-8''hi.txt\r\nCache-Control: no-store\r\n\r\nhi");
  EXPECT_EQ(program.finish(), 0);
}

// Headless mode never loads the desktop's toolkit, nor the HEIF decoder or HTTP client
// before a call needs them, and starts threads only as calls need
// them. The loader's own trace (LD_DEBUG=files, written to a file) names every library the
// program loads, dlopen included; the kernel counts its threads at the first reply: the
// event loop, the input reader, and the task and blocking threads that one call started
// (a second task thread when the call's next step is posted before the first thread is
// free again).
TEST(Startup, HeadlessLoadsNoToolkitAndStartsThreadsOnDemand) {
  quillmar::testing::TempDir data, trace;
  ::setenv("LD_DEBUG", "files", 1);
  ::setenv("LD_DEBUG_OUTPUT", (trace / "ld").c_str(), 1);
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, data.str());
  ::unsetenv("LD_DEBUG");
  ::unsetenv("LD_DEBUG_OUTPUT");
  EXPECT_EQ(program.call("{\"id\":1,\"cmd\":\"notes_db_exists\",\"args\":{\"notebookPath\":\"" +
                         (data / "nb").string() + "\"}}"),
            "{\"id\":1,\"ok\":false}\n");
  int threads = 0;
  std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  EXPECT_GE(threads, 2);
  EXPECT_LE(threads, 5);
  EXPECT_EQ(program.finish(), 0);

  std::string loaded;
  for (const auto& f : std::filesystem::directory_iterator(trace.str()))
    loaded += quillmar::testing::read_file(f.path());
  EXPECT_NE(loaded.find("libc.so"), std::string::npos) << "the loader wrote no trace";
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "quillmar-gtk", "libheif",
                          "quillmar-heif", "libcurl", "quillmar-http"}) {
    EXPECT_EQ(loaded.find(lib), std::string::npos) << lib;
  }
}

// The start-up marks the process not dumpable before any key can exist, so a crash never
// writes one into a core file. A forked child runs the real start-up in headless mode
// (standard input at its end, so it stops at once) and reports what the kernel says.
TEST(Startup, ProcessIsNotDumpable) {
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);  // the test process itself still is
  quillmar::testing::TempDir data;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    const int rc = run(Options{Options::Mode::kHeadless, data.str(), 0});
    _exit(rc != 0 ? 2 : prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the headless run failed, 3: still dumpable";
}

}  // namespace
}  // namespace quillmar::app

namespace {
// A new notebook key "nb" in `program`, then the mount of the note folder book/n1 under
// `data` with the resources' extension `ext`; the mount's reply.
std::string register_key_and_mount(quillmar::testing::HeadlessProgram& program, const std::filesystem::path& data,
                                   const std::string& ext) {
  EXPECT_NE(
      program.call(R"({"id":1,"cmd":"create_and_register_notebook_key","args":{"notebookId":"nb","password":"pw"}})")
          .find("\"ok\""),
      std::string::npos);
  quillmar::Json args = {{"noteId", "n1"},
                         {"noteFolderPath", (data / "book" / "n1").string()},
                         {"notebookRoot", (data / "book").string()},
                         {"notebookId", "nb"},
                         {"fileExtension", ext},
                         {"resourceMetas", quillmar::Json::array()},
                         {"resourceFolders", quillmar::Json::array()},
                         {"driveLetter", "Q:"}};
  return program.call(quillmar::Json{{"id", 2}, {"cmd", "mount_winfsp_drive"}, {"args", args}}.dump());
}
}  // namespace

// The program never leaves its drive mounted: not at the end of its input, nor when it is
// ended by SIGTERM or SIGINT.
// A file that cannot be stored on the drive (the notebook root is not marked as one) is
// copied to the rescue folder, and every window hears of it with the name sealed.
TEST(Headless, DriveRescuesWhatItCannotStore) {
  quillmar::testing::TempDir data;
  const std::filesystem::path drives = data / "drives";
  std::filesystem::create_directories(data / "book" / "n1");
  quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, (data / "app").string(), "",
                                             {"QUILLMAR_DRIVE_ROOT=" + drives.string()});
  ASSERT_NE(register_key_and_mount(program, data.path(), ".enc").find("\"ok\""), std::string::npos);
  quillmar::testing::write_file(data / "plain.txt", "keep me");
  ASSERT_EQ(
      std::system(("cp '" + (data / "plain.txt").string() + "' '" + (drives / "Q" / "x.txt").string() + "'").c_str()),
      0);
  quillmar::Json event;
  for (std::string line = program.next_line(); !line.empty(); line = program.next_line()) {
    auto parsed = quillmar::json::parse(line);
    ASSERT_TRUE(parsed.ok()) << line;
    if ((*parsed).value("event", "") == "resource-encrypt-error") {
      event = *parsed;
      break;
    }
  }
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["window"], "*");
  EXPECT_EQ(event["payload"]["kind"], "rescued");
  EXPECT_EQ(event["payload"]["notebookRoot"], (data / "book").string());
  EXPECT_EQ(event.dump().find("x.txt"), std::string::npos);
  quillmar::Json open = {
      {"id", 3}, {"cmd", "decrypt_note_data"}, {"args", {{"blob", event["payload"]["sealed"]}, {"notebookId", "nb"}}}};
  auto reply = quillmar::json::parse(program.call(open.dump()));
  ASSERT_TRUE(reply.ok());
  auto sealed = quillmar::json::parse((*reply)["ok"].get<std::string>());
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ((*sealed)["fileName"], "x.txt");
  const std::filesystem::path copy = (*sealed)["path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), data / "app" / "rescue");
  EXPECT_EQ(quillmar::testing::read_file(copy), "keep me");
  EXPECT_EQ(program.finish(), 0);
}

// Whether the mount table lists a mount on exactly `dir` (whose spaces it writes as \040).
bool listed_mount(const std::filesystem::path& dir) {
  std::string listed;
  for (char c : dir.string()) listed += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == listed) return true;
  }
  return false;
}

// The running children of process `pid` whose command is `name`.
std::vector<pid_t> children_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name_of_entry = entry.path().filename().string();
    if (name_of_entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie has ended.
    if (parent == pid && state != 'Z' && text.substr(open + 1, close - open - 1) == name) {
      out.push_back(std::stoi(text));
    }
  }
  return out;
}

TEST(Headless, DriveIsUnmountedWhenTheRunEnds) {
  // A run killed outright cannot unmount: the helper that libfuse leaves beside it does,
  // once the program's end of the device has closed.
  enum class End { kInput, kTerm, kInt, kHup, kKill };
  for (End end : {End::kInput, End::kTerm, End::kInt, End::kHup, End::kKill}) {
    quillmar::testing::TempDir data;
    const std::filesystem::path drives = data / "drives";
    std::filesystem::create_directories(data / "book" / "n1");
    quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, (data / "app").string(), "",
                                               {"QUILLMAR_DRIVE_ROOT=" + drives.string()});
    EXPECT_EQ(register_key_and_mount(program, data.path(), "enc"),
              "{\"id\":2,\"ok\":{\"drive_letter\":\"Q:\",\"file_count\":0,\"folder_count\":0,"
              "\"nested_resources_named\":false,\"mount_path\":\"" +
                  (drives / "Q").string() + "\"}}\n");
    EXPECT_EQ(std::system(("mountpoint -q '" + (drives / "Q").string() + "'").c_str()), 0);
    if (end == End::kTerm) ::kill(program.pid(), SIGTERM);
    if (end == End::kInt) ::kill(program.pid(), SIGINT);
    if (end == End::kHup) ::kill(program.pid(), SIGHUP);
    const int code = end == End::kKill ? program.kill() : program.finish();
    EXPECT_EQ(code, end == End::kInput ? 0 : -1);
    // Gone, not left dead: a dead mount would still be listed and refuse a stat.
    if (end == End::kKill) {
      EXPECT_TRUE(quillmar::testing::wait_until([&] { return !listed_mount(drives / "Q"); }));
    }
    EXPECT_FALSE(listed_mount(drives / "Q"));
    EXPECT_TRUE(std::filesystem::is_directory(drives / "Q"));
    EXPECT_TRUE(std::filesystem::is_empty(drives / "Q"));
  }
}

// A program the run started and that runs on after it (a viewer xdg-open started) holds
// nothing of the drive's: the helper still unmounts once the run is killed.
TEST(Headless, DriveGoesWithAKilledRunWhileAProgramItStartedRunsOn) {
  quillmar::testing::TempDir data;
  const std::filesystem::path drives = data / "drives";
  const std::filesystem::path bin = data / "bin";
  const std::filesystem::path viewer = data / "viewer.pid";
  std::filesystem::create_directories(data / "book" / "n1");
  std::filesystem::create_directories(bin);
  quillmar::testing::write_file(bin / "xdg-open", "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                                                      viewer.string() + ".part'\nmv '" + viewer.string() + ".part' '" +
                                                      viewer.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  quillmar::testing::HeadlessProgram program(
      QUILLMAR_BINARY, (data / "app").string(), "",
      {"QUILLMAR_DRIVE_ROOT=" + drives.string(), "PATH=" + bin.string() + ":" + (path != nullptr ? path : "")});
  ASSERT_NE(register_key_and_mount(program, data.path(), "enc").find("\"ok\""), std::string::npos);
  EXPECT_EQ(program.call(R"({"id":3,"cmd":"open_drive_in_explorer","args":{"driveLetter":"Q:"}})"),
            "{\"id\":3,\"ok\":null}\n");
  ASSERT_TRUE(std::filesystem::exists(viewer));
  const pid_t sleeper = std::stoi(quillmar::testing::read_file(viewer));
  EXPECT_EQ(program.kill(), -1);
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return !listed_mount(drives / "Q"); }));
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
}

// A run killed together with the helper that would have unmounted after it leaves its drive
// dead on the folder; the next run clears it when it starts, and mounts there again.
TEST(Headless, DeadDriveOfAKilledRunIsClearedAtTheNextStart) {
  quillmar::testing::TempDir data;
  const std::filesystem::path drives = data / "drive folders";
  const std::filesystem::path q = drives / "Q";
  std::filesystem::create_directories(data / "book" / "n1");
  const std::vector<std::string> env = {"QUILLMAR_DRIVE_ROOT=" + drives.string()};
  {
    quillmar::testing::HeadlessProgram program(QUILLMAR_BINARY, (data / "app").string(), "", env);
    ASSERT_NE(register_key_and_mount(program, data.path(), "enc").find("\"ok\""), std::string::npos);
    const std::vector<pid_t> helpers = children_named(program.pid(), "fusermount3");
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(quillmar::testing::wait_until([&] { return children_named(program.pid(), "fusermount3").empty(); }));
    EXPECT_EQ(program.kill(), -1);
  }
  ASSERT_TRUE(listed_mount(q));
  std::error_code dead;
  (void)std::filesystem::status(q, dead);
  ASSERT_EQ(dead.value(), ENOTCONN);

  quillmar::testing::HeadlessProgram next(QUILLMAR_BINARY, (data / "app").string(), "", env);
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return !listed_mount(q); }));
  EXPECT_TRUE(std::filesystem::is_directory(q));
  EXPECT_NE(register_key_and_mount(next, data.path(), "enc").find("\"ok\""), std::string::npos);
  EXPECT_TRUE(listed_mount(q));
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(listed_mount(q));
}
