// The desktop start-up on WebKitGTK under a virtual X server, driven by the test's driver
// program: the main window opens with the stored preferences, a second launch of the real
// program hands over, the page calls commands through the bridge and shows an encrypted
// picture through the vault scheme, a reload of the main page
// wipes the keys, and a snapshot of the window is kept under build/test-artifacts/desktop-<run>/.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillmar/platform/files.h"
#include "quillmar/records/json.h"
#ifdef QUILLMAR_DESKTOP_SELFTEST
#include "quillmar/gtk/desktop_host.h"
#endif
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::app {
namespace {

using quillmar::testing::on_path;

// This run's folder of artifacts: named by QUILLMAR_TEST_RUN_ID when that is a plain name,
// else by the process, so that two runs at once on one build never share it.
std::filesystem::path run_artifacts(const std::string& kind) {
  const char* given = std::getenv("QUILLMAR_TEST_RUN_ID");
  std::string run = given != nullptr ? given : "";
  bool plain = !run.empty() && run.size() <= 100 && run[0] != '.' && run[0] != '-';
  for (char c : run) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (!plain) run = std::to_string(os::process_id());
  return std::filesystem::path(QUILLMAR_ARTIFACTS) / (kind + "-" + run);
}

Json read_json(const std::filesystem::path& p) {
  auto parsed = json::parse(quillmar::testing::read_file(p));
  EXPECT_TRUE(parsed.ok()) << p;
  return parsed.ok() ? *parsed : Json();
}

TEST(Desktop, MainWindowBridgeReloadAndSnapshot) {
#ifndef QUILLMAR_DESKTOP_SELFTEST
  QM_SKIP_UNLESS(false, "the desktop host is not built");
#else
  QM_SKIP_UNLESS(on_path("xvfb-run") && on_path("dbus-run-session"), "needs xvfb-run and dbus-run-session");
  quillmar::testing::TempDir data;
  quillmar::testing::write_file(data / "vault-settings.json", R"({"appTheme":"light","sidebarLayout":"collapsed"})");
  const std::filesystem::path artifacts = run_artifacts("desktop");
  std::filesystem::remove_all(artifacts);
  std::filesystem::create_directories(artifacts);
  // The web process sandbox cannot start as root in a container; tests only.
  // The driver runs the desktop start-up and drives the page; the real program is the second launch.
  const std::string cmd =
      "env WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1 timeout " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(quillmar::testing::scaled(std::chrono::seconds(60)))
              .count()) +
      " xvfb-run -a dbus-run-session -- " QUILLMAR_DESKTOP_SELFTEST " " + artifacts.string() + " " + QUILLMAR_BINARY +
      " --data-dir " + data.str() + " >" + (artifacts / "stderr.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << quillmar::testing::read_file(artifacts / "stderr.txt");

  Json r = read_json(artifacts / "selftest.json");
  const Json& page = r["page"];
  EXPECT_EQ(page["title"], "Quillmar");
  EXPECT_EQ(page["bridge"], "object");
  EXPECT_EQ(page["initial_theme"], Json({{"ok", "light"}}));
  EXPECT_EQ(page["set_theme"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["unknown"], Json({{"err", "Command nope not found"}}));
  EXPECT_EQ(
      page["bad_args"]["err"].get<std::string>().rfind("invalid args `theme` for command `set_window_theme`: ", 0), 0u);
  EXPECT_EQ(page["suppress"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["drag_drop"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["refused"], Json({{"err", "Command window|set_size not allowed by ACL"}}));
  EXPECT_EQ(page["labels"], Json({{"ok", Json::array({"main"})}}));
  EXPECT_EQ(page["minimized"], Json({{"ok", false}}));
  EXPECT_EQ(page["maximized"], Json({{"ok", false}}));
  EXPECT_EQ(page["store_set"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["store_save"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["store_get"], Json({{"ok", "light"}}));
  EXPECT_EQ(page["store_escape"], Json({{"err", "a store is named by a plain file name"}}));
  EXPECT_EQ(page["fs_read"], Json({{"ok", "read through the service"}}));
  EXPECT_EQ(page["fs_outside"], Json({{"err", "forbidden path: /proc/self/status"}}));
  EXPECT_EQ(page["emit"], Json({{"ok", nullptr}}));
  EXPECT_EQ(page["heard"], Json({{"n", 1}}));
  EXPECT_EQ(r["close_check"]["close"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["close_check"]["close_requested"], "asked");
  EXPECT_EQ(r["main_after_close_request"], true);
  EXPECT_EQ(r["vault_seed"], "ok");
  EXPECT_EQ(page["vault_image"], Json({{"width", 4}, {"height", 3}}));
  EXPECT_EQ(r["keys_before_reload"], 1);
  EXPECT_EQ(r["keys_after_reload"], 0);
  EXPECT_EQ(r["cache_after_reload"], 0);
  EXPECT_EQ(r["snapshot"], "ok");
  // A second launch hands over to the running instance and exits; no second main window.
  EXPECT_EQ(r["second_launch_exit"], 0);
  EXPECT_EQ(r["second_instance_calls"], 1);
  EXPECT_EQ(r["windows_after_second_launch"], 1);
  std::string png = quillmar::testing::read_file(artifacts / "main-window.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  EXPECT_EQ(read_json(data / "vault-settings.json")["panelWidths"], Json({1, 2}));
  // Only "main" is kept, at its inner size, with decorations from the sidebar layout.
  Json state = read_json(data / ".window-state.json");
  ASSERT_TRUE(state.contains("main"));
  EXPECT_EQ(state.size(), 1u);
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 800);
  EXPECT_EQ(state["main"]["decorated"], false);
#endif
}

// The desktop host is opened from the running program's own folder; this test program's
// folder holds none, so the loader says which file it looked for instead of failing later.
TEST(Desktop, ALoaderWithoutItsModuleSaysWhichFileIsMissing) {
#ifndef QUILLMAR_DESKTOP_SELFTEST
  QM_SKIP_UNLESS(false, "the desktop host is not built");
#else
  auto host = gtk::load_desktop_host(gtk::GtkHostOptions{});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.status().code(), StatusCode::kUnavailable);
  const std::string own_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(host.status().message().rfind(own_dir + "/quillmar-gtk.so: ", 0), 0u) << host.status().message();
#endif
}

}  // namespace
}  // namespace quillmar::app
