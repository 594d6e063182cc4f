#pragma once
// Where the file behind an open descriptor is now, as the kernel tracks it: the check of
// what was opened rather than of the name it was opened by, which another program may
// have pointed elsewhere in between. Thread-safe.

#include <string>

#include "quillmar/records/result.h"

namespace quillmar::os {

// The absolute path of the descriptor's file with every link resolved (the kernel's own
// record, /proc/self/fd). NotFound when the file has no name left (removed) or is not in
// the file tree (a pipe, a socket); IoError when the record cannot be read.
Result<std::string> descriptor_path(int fd);

// The name through which the process's descriptor table reaches `fd` ("/proc/self/fd/<fd>"):
// opening below it resolves from the open file itself, never from a name again.
std::string descriptor_link(int fd);

}  // namespace quillmar::os
