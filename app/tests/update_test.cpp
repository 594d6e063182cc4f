// The update operations through the real program in headless mode, against a loopback
// plain-http server (allowed only for a test endpoint at 127.0.0.1).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "quillmar/app/app.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/json.h"
#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/update_keys.h"
#include "update_binding.h"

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

// The binding itself, as the program's end meets it: a loopback server offers 0.2.0, whose
// package either comes whole or stalls after its first piece until the test lets it go.
class BindingAtTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + base_ +
                          R"(/p.deb","signature":")" + keys_.sign(deb_, "a", "version:0.2.0") + R"("}}})",
                      "application/json");
    });
    server_.Get("/p.deb", [this](const httplib::Request&, httplib::Response& res) {
      if (!stall_) return res.set_content(deb_, "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(deb_.data(), 8);
          sending_.test_and_set();
          sending_.notify_all();
          return true;
        }
        let_go_.wait(false);
        return false;  // the transfer breaks off
      });
    });
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    let_go_.test_and_set();
    let_go_.notify_all();
    server_.stop();
    listener_.join();
  }

  updater::UpdaterSettings settings() {
    updater::UpdaterSettings s;
    s.endpoint = base_ + "/latest.json";
    s.public_key = keys_.public_key("a");
    s.allow_loopback_http = true;
    s.current_version = "0.1.13";
    s.download_dir = (spool_ / "u").string();
    s.helper_prefix = {"/bin/true"};
    s.restart_args = {"/bin/true"};
    return s;
  }

  // The call's answer: {"ok": text} or {"err": text}.
  static Json answer_of(UpdateBinding& b, const std::string& op, const Json& args) {
    std::promise<Json> reply;
    b.call("main", op, args, [&reply](bool ok, std::string text) {
      reply.set_value(ok ? Json{{"ok", Json::parse(text)}} : Json{{"err", text}});
    });
    return reply.get_future().get();
  }

  std::uint64_t offered(UpdateBinding& b) {
    Json offer = answer_of(b, "updater|check", Json::object());
    EXPECT_TRUE(offer["ok"].contains("rid")) << offer.dump();
    return offer["ok"].value("rid", std::uint64_t{0});
  }

  quillmar::testing::UpdateKeys keys_;
  const std::string deb_ = quillmar::testing::fake_debian_package();
  quillmar::testing::TempDir spool_;
  httplib::Server server_;
  int port_ = 0;
  std::string base_;
  std::thread listener_;
  bool stall_ = false;
  std::atomic_flag sending_;
  std::atomic_flag let_go_;
};

// A download under way when the program ends answers at once that it was stopped, the end
// waits for that answer, and nothing starts after it.
TEST_F(BindingAtTheEnd, StopsATransferUnderWayAndRefusesWhatComesAfter) {
  stall_ = true;
  UpdateBinding b(settings(), [](const std::vector<std::string>&) {});
  const std::uint64_t rid = offered(b);
  std::promise<std::string> download;
  b.call("main", "updater|download", {{"rid", rid}},
         [&download](bool ok, std::string text) { download.set_value((ok ? "ok " : "err ") + text); });
  sending_.wait(false);
  b.stop();  // returns only once the download has answered
  auto answered = download.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answered.get(), "err the transfer was stopped: the program is ending");
  EXPECT_EQ(answer_of(b, "updater|check", Json::object()), (Json{{"err", "the program is ending"}}));
  EXPECT_FALSE(std::filesystem::exists(spool_ / "u"));  // the broken-off package went, with its folder
}

// An install that has answered is still to end the process when the program's own end
// begins (a page that heard the answer restarts at once): that end waits, and the process
// ends with the install's 0. Were the end to go on, it would return here and end with 3.
TEST_F(BindingAtTheEnd, TheEndWaitsForAnInstallThatHasAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UpdateBinding b(settings(), [](const std::vector<std::string>&) {});
        const std::uint64_t rid = offered(b);
        if (answer_of(b, "updater|download", {{"rid", rid}}) != Json{{"ok", nullptr}}) std::_Exit(4);
        std::atomic_flag end_waits;
        os::arm_fault_action("update_binding.stop_waits", [&end_waits] {
          end_waits.test_and_set();
          end_waits.notify_all();
        });
        os::arm_fault_action("update_binding.before_exit", [&end_waits] { end_waits.wait(false); });
        if (answer_of(b, "updater|install", {{"rid", rid}}) != Json{{"ok", nullptr}}) std::_Exit(5);
        b.stop();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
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
