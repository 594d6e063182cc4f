// The desktop openers against real programs: a private D-Bus daemon with a fake
// FileManager1 that records its calls, and a fake xdg-open first on PATH that records its
// arguments.
#include "quillmar/platform/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmar/platform/process.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

using quillmar::testing::on_path;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv final {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake xdg-open in its own folder put first on PATH; it writes its arguments, one a line.
class FakeXdgOpen final {
 public:
  FakeXdgOpen()
      : record_((dir_ / "argv").string()),
        path_("PATH", dir_.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    const fs::path script = dir_ / "xdg-open";
    quillmar::testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_ + ".tmp' && mv '" + record_ +
                                              ".tmp' '" + record_ + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The recorded arguments once the child has written them (it is not waited for).
  std::string wait_for_record() const {
    quillmar::testing::wait_until([this] { return fs::exists(record_); });
    return fs::exists(record_) ? quillmar::testing::read_file(record_) : "(xdg-open never ran)";
  }
  bool ran() const { return fs::exists(record_); }

 private:
  TempDir dir_;
  std::string record_;
  ScopedEnv path_;
};

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A private session bus and, while `serve` runs, a FileManager1 owning its name.
class PrivateBus final {
 public:
  PrivateBus() {
    const std::string conf = (dir_ / "bus.conf").string();
    quillmar::testing::write_file(
        conf,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>session</type>"
        "<listen>unix:path=" +
            (dir_ / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*'/>"
            "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>");
    FILE* out = ::popen(("dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + conf).c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line).substr(0, std::string(line).find('\n'));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    stop_serving();
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

  void serve() {
    server_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    changed_.wait(l, [this] { return ready_ || failed_; });
  }
  void stop_serving() {
    if (!server_.joinable()) return;
    {
      std::lock_guard l(mu_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    server_.join();
  }
  bool serving() {
    std::lock_guard l(mu_);
    return ready_;
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* bus = static_cast<PrivateBus*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      std::vector<std::string> list;
      for (const gchar* u = nullptr; g_variant_iter_next(uris, "&s", &u);) list.emplace_back(u);
      g_variant_iter_free(uris);
      std::lock_guard l(bus->mu_);
      bus->calls_.emplace_back(std::move(list), startup);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
    guint registration = node ? g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                                                  node->interfaces[0], &vtable, this, nullptr, &error)
                              : 0;
    GVariant* owned = registration ? g_dbus_connection_call_sync(
                                         conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                   : nullptr;
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard l(mu_);
      ready_ = owned != nullptr;
      failed_ = !ready_;
      loop_ = loop;
    }
    changed_.notify_all();
    if (owned != nullptr) {
      g_variant_unref(owned);
      g_main_loop_run(loop);
    }
    {
      std::lock_guard l(mu_);
      loop_ = nullptr;
      ready_ = false;
    }
    g_main_loop_unref(loop);
    if (error != nullptr) g_error_free(error);
    if (registration) g_dbus_connection_unregister_object(conn, registration);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  std::thread server_;
  std::mutex mu_;
  std::condition_variable changed_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false, failed_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

TEST(Opener, OpenPassesOneArgumentWithoutAShell) {
  QM_SKIP_UNLESS(on_path("sh"), "needs sh for the fake xdg-open");
  FakeXdgOpen fake;
  ASSERT_TRUE(open_with_default("/tmp/a b;$(echo x)'").ok());
  EXPECT_EQ(fake.wait_for_record(), "/tmp/a b;$(echo x)'\n");
}

// A stand-in xdg-open first on PATH that ends with `code`, once `release` exists when one
// is named (until then it runs on, as one waiting for the program it started); it removes
// `release` as it ends.
class EndingXdgOpen final {
 public:
  explicit EndingXdgOpen(int code, const std::string& release = "")
      : path_("PATH", dir_.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    const std::string wait =
        release.empty() ? "" : "while [ ! -e '" + release + "' ]; do sleep 0.01; done\nrm '" + release + "'\n";
    const fs::path script = dir_ / "xdg-open";
    quillmar::testing::write_file(script, "#!/bin/sh\n" + wait + "exit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// The open waits for xdg-open's exit status and tells a failure by it.
TEST(Opener, OpenTellsXdgOpensFailureByItsExitCode) {
  QM_SKIP_UNLESS(on_path("sh"), "needs sh for the stand-in xdg-open");
  struct Case {
    int code;
    std::string error;  // empty: Ok
  };
  const Case cases[] = {
      {0, ""},
      {1, "xdg-open failed (exit code 1): error in command line syntax"},
      {2, "xdg-open failed (exit code 2): one of the files passed on the command line did not exist"},
      {3, "xdg-open failed (exit code 3): no program to open it was found"},
      {4, "xdg-open failed (exit code 4): the action failed"},
      {9, "xdg-open failed (exit code 9): unknown failure"},
  };
  for (const Case& c : cases) {
    EndingXdgOpen stub(c.code);
    // A deadline far beyond the stand-in's run: the answer decides, never the wait.
    Status s = open_with_default_for("/tmp/x.pdf", std::chrono::minutes(5));
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.code;
  }
}

// An xdg-open still running at the deadline has handed the target over; a wait of zero
// never looks at its answer.
TEST(Opener, OpenStillRunningAtTheDeadlineCountsAsOpened) {
  QM_SKIP_UNLESS(on_path("sh"), "needs sh for the stand-in xdg-open");
  TempDir dir;
  for (const auto wait : {std::chrono::milliseconds(50), std::chrono::milliseconds(0)}) {
    const std::string release = (dir / ("release-" + std::to_string(wait.count()))).string();
    EndingXdgOpen stub(4, release);
    EXPECT_TRUE(open_with_default_for("/tmp/x.pdf", wait).ok()) << wait.count();
    quillmar::testing::write_file(release, "");
    EXPECT_TRUE(quillmar::testing::wait_until([&] { return !fs::exists(release); })) << "the stand-in never ended";
  }
}

// A thread that holds SIGINT and SIGTERM for the program's waiting thread starts programs
// that hold none of them.
TEST(Opener, AStartedProgramInheritsNoBlockedSignal) {
  QM_SKIP_UNLESS(on_path("sh") && on_path("grep"), "needs sh and grep");
  int code = -2;
  std::thread t([&] {
    block_termination_signals();
    auto r = run_and_wait({"sh", "-c", "grep -Eq '^SigBlk:[[:space:]]+0+$' /proc/self/status"});
    code = r.ok() ? *r : -3;
  });
  t.join();
  EXPECT_EQ(code, 0);
}

// A descriptor the program left inheritable (as a library's socket may be) does not reach a
// started program, which could outlive the run and keep what it holds alive.
TEST(Opener, AStartedProgramGetsOnlyTheStandardDescriptors) {
  QM_SKIP_UNLESS(on_path("sh") && on_path("test"), "needs sh");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inheritable on purpose
  const std::string fd = std::to_string(pair[1]);
  auto r = run_and_wait({"sh", "-c", "test ! -e /proc/self/fd/" + fd});
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, 0) << "descriptor " << fd << " reached the started program";
}

// The run ends while the program it handed a file to is still starting: the thread that
// waits for that program outlives the run's static objects, and must still end cleanly.
// In a child process, a fake xdg-open waits on a pipe that an exit handler opens only
// once the objects made after the handler have been destroyed. (It comes before the test
// that starts D-Bus threads, whose memory a child would otherwise report as leaked.)
TEST(Opener, AnOpenerStillRunningAtTheEndOfTheRunLetsItEndCleanly) {
  TempDir dir;
  static char go[4096];  // no destructor: read by the exit handler
  const std::string fifo = (dir / "go").string();
  ASSERT_LT(fifo.size(), sizeof go);
  std::snprintf(go, sizeof go, "%s", fifo.c_str());
  ASSERT_EQ(::mkfifo(go, 0600), 0);
  const fs::path script = dir / "xdg-open";
  quillmar::testing::write_file(script, "#!/bin/sh\nread line < '" + fifo + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv path("PATH", dir.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atexit([] {
      const int fd = ::open(go, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "\n", 1);
        ::close(fd);
      }
      // The waiting thread sees its program end, and the run ends once that thread has.
      const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
      };
      for (int i = 0; i < 60000 && threads() > 1; ++i) ::usleep(1000);
    });
    const Status s = open_with_default_for("/vault/a.pdf", std::chrono::milliseconds(1));
    std::exit(s.ok() ? 0 : 3);
  }
  int status = 0;
  const bool ended = quillmar::testing::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                   std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the run never ended";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Opener, RevealSelectsThroughFileManagerElseOpensTheFolder) {
  QM_SKIP_UNLESS(on_path("dbus-daemon") && on_path("dbus-send"), "needs dbus-daemon and dbus-send");
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  FakeXdgOpen fake;

  bus.serve();
  ASSERT_TRUE(bus.serving());
  ASSERT_TRUE(reveal_in_file_manager("/vault/Work 1/photo#1.png").ok());
  auto calls = bus.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{"file:///vault/Work%201/photo%231.png"});
  EXPECT_EQ(calls[0].second, "");
  EXPECT_FALSE(fake.ran());

  // Without a FileManager1 on the bus the folder is opened instead.
  bus.stop_serving();
  ASSERT_TRUE(reveal_in_file_manager("/vault/Work 1/photo#1.png").ok());
  EXPECT_EQ(fake.wait_for_record(), "/vault/Work 1\n");
  EXPECT_EQ(bus.calls().size(), 1u);
}

}  // namespace
}  // namespace quillmar::os
