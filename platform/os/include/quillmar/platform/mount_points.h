#pragma once
// Mount points of the virtual drive's folder: making one through the fusermount3 helper,
// telling a mount whose server has gone (a crashed run leaves the kernel answering
// ENOTCONN), whose it is, and detaching it.
// Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/platform/file_handle.h"
#include "quillmar/records/result.h"
#include "quillmar/records/status.h"

namespace quillmar::os {

// True when `path` is a mount whose file-system server is gone.
bool is_disconnected_mount(const std::string& path);

// The file-system type (such as "fuse.quillmar") of the topmost mount on exactly `path`, as
// /proc/self/mountinfo lists it; none when nothing is mounted there or the table is unreadable.
std::optional<std::string> mount_type_at(const std::string& path);

// A FUSE mount that the setuid fusermount3 helper made for this process. The helper stays
// until our end of its socket closes; then, when the folder is still a mount whose server
// is gone (the run died), it detaches it. Our end of that socket is close-on-exec from its
// creation, so that no program started meanwhile, by us or by a library, holds a copy that
// would keep a dead run's drive mounted.
struct HelperMount {
  int device = -1;    // the open /dev/fuse, close-on-exec; the caller owns it
  File watched;       // our end of the helper's socket
  pid_t helper = -1;  // running until `watched` closes
};

// Has fusermount3 mount a FUSE file system on `dir` with `options` (its "-o" list) and hand
// over the device. The fault point "fuse.helper_started" is passed while the helper runs,
// before its answer is read.
Result<HelperMount> mount_with_helper(const std::string& dir, const std::string& options);

// After the folder was detached and the device closed: lets the helper go and reaps it.
void end_helper_mount(HelperMount& mount);

// For a mount whose device no session took: detaches `dir`, closes the device and lets the
// helper go.
void abandon_helper_mount(const std::string& dir, HelperMount& mount);

// Detaches the mount at `path` lazily; without the right to unmount directly, the setuid
// fusermount3 helper is asked to. The system's error when both refuse.
Status detach_mount(const std::string& path);

// While armed with a folder, SIGINT, SIGTERM and SIGHUP first detach the mount on it and then end
// the process by the signal as before; an empty path disarms. Where the signals are
// blocked and waited for (the loopback host), the program's own end path unmounts instead.
void detach_on_termination(const std::string& path);

}  // namespace quillmar::os
