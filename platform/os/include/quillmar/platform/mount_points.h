#pragma once
// Mount points of the virtual drive's folder: telling a mount whose server has gone (a
// crashed run leaves the kernel answering ENOTCONN), whose it is, and detaching it.
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/records/status.h"

namespace quillmar::os {

// True when `path` is a mount whose file-system server is gone.
bool is_disconnected_mount(const std::string& path);

// The file-system type (such as "fuse.quillmar") of the topmost mount on exactly `path`, as
// /proc/self/mountinfo lists it; none when nothing is mounted there or the table is unreadable.
std::optional<std::string> mount_type_at(const std::string& path);

// A descriptor the process holds and the file it stands for: a number closed and opened
// again by another thread names another file, which the inode tells.
struct HeldDescriptor {
  int fd;
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const HeldDescriptor&) const = default;
};

// The descriptors the process holds, as /proc/self/fd lists them.
std::vector<HeldDescriptor> open_descriptors();

// Marks close-on-exec every socket descriptor held now that `before` does not list. A mount
// made through the fusermount3 helper leaves the helper's socket open without that flag: a
// program started afterwards (and kept running, as a viewer xdg-open started is) would hold
// it and keep the helper from unmounting after us.
void close_new_sockets_on_exec(const std::vector<HeldDescriptor>& before);

// Detaches the mount at `path` lazily; without the right to unmount directly, the setuid
// fusermount3 helper is asked to. The system's error when both refuse.
Status detach_mount(const std::string& path);

// While armed with a folder, SIGINT, SIGTERM and SIGHUP first detach the mount on it and then end
// the process by the signal as before; an empty path disarms. Where the signals are
// blocked and waited for (the loopback host), the program's own end path unmounts instead.
void detach_on_termination(const std::string& path);

}  // namespace quillmar::os
