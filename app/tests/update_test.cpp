// The update operations through the real program in headless mode, against a loopback
// plain-http server (allowed only for a test endpoint at 127.0.0.1).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quillmar/app/app.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/update_keys.h"

namespace quillmar::app {
namespace {

using quillmar::testing::read_file;

TEST(UpdateOptions, TestEndpointsAreLoopbackAndForTestHostsOnly) {
  EXPECT_TRUE(parse_options({"--headless", "--update-endpoint", "http://127.0.0.1:9/u.json"}).ok());
  EXPECT_TRUE(parse_options({"--serve", "--update-endpoint", "https://127.0.0.1:9/u.json"}).ok());
  EXPECT_FALSE(parse_options({"--headless", "--update-endpoint", "http://example.org/u.json"}).ok());
  EXPECT_FALSE(parse_options({"--headless", "--update-endpoint", "http://localhost:9/u.json"}).ok());
  EXPECT_FALSE(parse_options({"--update-endpoint", "http://127.0.0.1:9/u.json"}).ok());
  // A desktop driven by a test points its check at loopback, under the release's own key.
  EXPECT_TRUE(parse_options({"--automation", "--update-endpoint", "http://127.0.0.1:9/u.json"}).ok());
  EXPECT_FALSE(parse_options({"--automation", "--update-endpoint", "http://example.org/u.json"}).ok());
  EXPECT_FALSE(
      parse_options({"--automation", "--update-endpoint", "http://127.0.0.1:9/u.json", "--update-pubkey", "abc"}).ok());
  EXPECT_FALSE(parse_options({"--automation", "--update-ca", "/tmp/ca.pem"}).ok());
  EXPECT_FALSE(parse_options({"--update-pubkey", "abc"}).ok());
  EXPECT_FALSE(parse_options({"--update-ca", "/tmp/ca.pem"}).ok());
}

TEST(UpdateHeadless, CheckDownloadAndInstallPrintTheHelperAndExit) {
  quillmar::testing::UpdateKeys keys;
  const std::string deb = quillmar::testing::fake_debian_package();
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string good = keys.sign(deb, "a", "version:0.2.0");
  const std::string foreign = keys.sign(deb, "b", "version:0.2.0");
  server.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string sig = req.has_param("foreign") ? foreign : good;
    res.set_content(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + base + R"(/p.deb","signature":")" +
                        sig + R"("}}})",
                    "application/json");
  });
  server.Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(deb, "application/octet-stream");
  });
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  quillmar::testing::TempDir data;
  const std::string err = (data / "err.txt").string();
  {
    // A package signed by another key is refused and the program goes on.
    quillmar::testing::HeadlessProgram p(
        QUILLMAR_BINARY, data.str(), "", {},
        {"--update-endpoint", base + "/latest.json?foreign=1", "--update-pubkey", keys.public_key("a")});
    auto offer = json::parse(p.call(R"({"id":1,"cmd":"plugin:updater|check","args":{"timeout":5000}})"));
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ((*offer)["ok"]["currentVersion"], "0.1.13");
    std::uint64_t rid = (*offer)["ok"]["rid"];
    auto refused = json::parse(
        p.call(R"({"id":2,"cmd":"plugin:updater|download_and_install","args":{"rid":)" + std::to_string(rid) + "}}"));
    ASSERT_TRUE(refused.ok());
    EXPECT_NE((*refused)["err"].get<std::string>().find("another key"), std::string::npos) << refused->dump();
    EXPECT_EQ(p.call(R"({"id":3,"cmd":"plugin:resources|close","args":{"rid":)" + std::to_string(rid) + "}}"),
              "{\"id\":3,\"ok\":null}\n");
    EXPECT_EQ(p.finish(), 0);
  }
  {
    quillmar::testing::HeadlessProgram p(
        QUILLMAR_BINARY, data.str(), "", {},
        {"--update-endpoint", base + "/latest.json", "--update-pubkey", keys.public_key("a")}, err);
    auto offer = json::parse(p.call(R"({"id":1,"cmd":"plugin:updater|check","args":{}})"));
    ASSERT_TRUE(offer.ok());
    std::uint64_t rid = (*offer)["ok"]["rid"];
    EXPECT_EQ(p.call(R"({"id":2,"cmd":"plugin:updater|download","args":{"rid":)" + std::to_string(rid) + "}}"),
              "{\"id\":2,\"ok\":null}\n");
    EXPECT_EQ(p.call(R"({"id":3,"cmd":"plugin:updater|install","args":{"rid":)" + std::to_string(rid) + "}}"),
              "{\"id\":3,\"ok\":null}\n");
    EXPECT_EQ(p.finish(), 0);
  }
  server.stop();
  t.join();

  const std::string text = read_file(err);
  const std::string prefix = "[updater] install: ";
  auto at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  auto argv = json::parse(text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size()));
  ASSERT_TRUE(argv.ok()) << text;
  ASSERT_GE(argv->size(), 5u);
  EXPECT_EQ((*argv)[0], QUILLMAR_BINARY);
  EXPECT_EQ((*argv)[1], "--install-update");
  const std::string package = (*argv)[2];
  EXPECT_EQ(read_file(package), deb);
  std::filesystem::remove(package);
  EXPECT_EQ((*argv)[3], "--");
  EXPECT_EQ((*argv)[4], QUILLMAR_BINARY);
  EXPECT_EQ((*argv)[5], "--headless");
}

// A check allowing downgrades is the settings screen's, which only the main window shows:
// from another window it is refused by the label of the channel, whatever the call says;
// without the permission, or from the main window, the check goes on to the endpoint (here
// a closed port).
TEST(UpdateHeadless, OnlyTheSettingsWindowMayAllowADowngrade) {
  quillmar::testing::TempDir data;
  quillmar::testing::HeadlessProgram p(QUILLMAR_BINARY, data.str(), "", {},
                                       {"--update-endpoint", "http://127.0.0.1:9/latest.json"});
  const std::string refused = "only the settings screen may allow a downgrade";
  struct Case {
    const char* window;
    const char* args;
    bool refused;
  } cases[] = {
      {"note-a", R"({"allowDowngrades":true,"timeout":2000})", true},
      {"compact-b", R"({"allowDowngrades":true,"timeout":2000})", true},
      {"note-a", R"({"allowDowngrades":false,"timeout":2000})", false},
      {"note-a", R"({"timeout":2000})", false},
      {"main", R"({"allowDowngrades":true,"timeout":2000})", false},
  };
  int id = 1;
  for (const Case& c : cases) {
    auto reply = json::parse(p.call(R"({"id":)" + std::to_string(id++) + R"(,"window":")" + c.window +
                                    R"(","cmd":"plugin:updater|check","args":)" + c.args + "}"));
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply->contains("err")) << reply->dump();
    EXPECT_EQ((*reply)["err"] == refused, c.refused) << c.window << " " << c.args << ": " << reply->dump();
  }
  EXPECT_EQ(p.finish(), 0);
}

// The helper mode with a stand-in pkexec first on PATH: it gets exactly the apt-get
// install of the package, then the program named after "--" runs in the helper's place.
TEST(UpdateHelper, InstallsWithPkexecThenRestarts) {
  quillmar::testing::TempDir dir;
  const std::string log = (dir / "pkexec.args").string();
  quillmar::testing::write_file(dir / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + "\n");
  std::filesystem::permissions(dir / "pkexec", std::filesystem::perms::owner_all);
  const std::string package = (dir / "u.deb").string();
  quillmar::testing::write_file(package, quillmar::testing::fake_debian_package());
  const std::string restarted = (dir / "restarted").string();

  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.str() + ":" + saved).c_str(), 1);
  int rc = quillmar::testing::run_program(
      {QUILLMAR_BINARY, "--install-update", package, "--", "/bin/sh", "-c", "echo \"$0\" > " + restarted, "again"});
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(log), "apt-get\ninstall\n-y\n" + package + "\n");
  EXPECT_EQ(read_file(restarted), "again\n");
  EXPECT_FALSE(std::filesystem::exists(package));  // the helper removes the package after the install
}

}  // namespace
}  // namespace quillmar::app
