// The test-only option that lets a WebDriver drive the desktop window: taken by the desktop,
// refused by the hosts that have no window to drive.
#include <gtest/gtest.h>

#include "quillmar/app/app.h"

namespace quillmar::app {
namespace {

TEST(AutomationOption, DesktopOnly) {
  auto desktop = parse_options({"--automation", "--data-dir", "/tmp/qm"});
  ASSERT_TRUE(desktop.ok()) << desktop.status().message();
  EXPECT_TRUE(desktop->automation);
  EXPECT_FALSE(parse_options({"--data-dir", "/tmp/qm"})->automation);
  for (const char* mode : {"--headless", "--serve"}) {
    auto refused = parse_options({mode, "--automation"});
    ASSERT_FALSE(refused.ok()) << mode;
    EXPECT_EQ(refused.status().message(), "--automation is for the desktop only");
  }
}

}  // namespace
}  // namespace quillmar::app
