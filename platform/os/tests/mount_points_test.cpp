// The fusermount3 helper's mount on a real FUSE device: a program started while the mount
// is being made keeps no part of it, and once the run's device is gone the helper, let go,
// takes the folder's mount away as it does after a crash.
#include "quillmar/platform/mount_points.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::os {
namespace {

namespace fs = std::filesystem;

// Starts `sleep` by a bare fork and exec, every descriptor not marked close-on-exec
// inherited, and returns once it runs the new program.
pid_t start_inheriting_child() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

// The inodes of the sockets process `pid` holds.
std::vector<ino_t> sockets_of(pid_t pid) {
  std::vector<ino_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      out.push_back(st.st_ino);
    }
  }
  ::closedir(d);
  return out;
}

TEST(HelperMount, AProgramStartedMeanwhileKeepsNoPartOfItAndTheHelperTakesItAwayAfterTheRun) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "m";
  fs::create_directories(dir);
  pid_t child = -1;
  arm_fault_action("fuse.helper_started", [&] { child = start_inheriting_child(); });
  auto m = mount_with_helper(dir.string(), "rw,nosuid,nodev,auto_unmount,fsname=Quillmar,subtype=quillmar");
  disarm_all_faults();
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_GT(child, 0);
  EXPECT_EQ(mount_type_at(dir.string()), "fuse.quillmar");
  struct stat ours {};
  ASSERT_EQ(::fstat(m->watched.native(), &ours), 0);
  for (ino_t held : sockets_of(child)) EXPECT_NE(held, ours.st_ino) << "the child holds our end of the helper's socket";
  EXPECT_EQ(::fcntl(m->device, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // The run's end without an unmount: the device closes, then the helper's socket.
  ::close(m->device);
  end_helper_mount(*m);
  EXPECT_FALSE(mount_type_at(dir.string()).has_value());
}

TEST(HelperMount, ARefusedMountSaysSoAndLeavesNothing) {
  testing::TempDir tmp;
  const std::string missing = (tmp / "missing").string();
  auto m = mount_with_helper(missing, "rw,nosuid,nodev,auto_unmount,fsname=Quillmar,subtype=quillmar");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "fusermount3 did not mount " + missing + " (exit status 1)");
  EXPECT_FALSE(mount_with_helper(std::string("a\0b", 3), "rw").ok());
}

}  // namespace
}  // namespace quillmar::os
