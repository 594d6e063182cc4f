// Start-up state and the headless program end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillmar/app/app.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::app {
namespace {

TEST(Startup, ManagedStateInRegistrationOrder) {
  shell::StateRegistry states;
  register_managed_state(states);
  EXPECT_EQ(states.order(),
            (std::vector<std::string>{"BatchCancelState", "ClipboardPromptSuppressedState",
                                      "BrowserAcceleratorSuppressedState", "ThumbnailCancelState",
                                      "MasterKeyBytesCache", "NotebookKeyIndex", "NotebookKeyPins",
                                      "KeyMismatchVerdicts", "PendingRecoveryDisplay", "NotebookRootIndex",
                                      "MigrationInFlight", "NotesDbWriteMarker", "ActiveWatcher", "NoteDbPool",
                                      "PinIndexLocks", "OrderIndexLocks", "MetaIndexLocks", "VaultPrefsLocks",
                                      "OpLogState", "DragFileStoreHandle"}));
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
            "{\"id\":null,\"err\":\"headless: a call needs a \\\"cmd\\\" string\"}\n");
}

// Headless mode never loads the desktop's toolkit and starts threads only as calls need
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
  for (const auto& f : std::filesystem::directory_iterator(trace.str())) loaded += quillmar::testing::read_file(f.path());
  EXPECT_NE(loaded.find("libc.so"), std::string::npos) << "the loader wrote no trace";
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "quillmar-gtk"}) {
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
