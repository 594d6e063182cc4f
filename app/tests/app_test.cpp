// Start-up state and the headless program end to end.
#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace quillmar::app
