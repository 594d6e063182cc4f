#include "quillmar/platform/fd_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmar::os {

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> descriptor_path(int fd) {
  const std::string link = descriptor_link(fd);
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Status::IoError("readlink " + link + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // the name may have been cut short: read it again with more room
  }
  std::string path(buf.begin(), buf.end());
  if (path.empty() || path.front() != '/') return Status::NotFound("descriptor is not of a file in the tree");
  // A removed file's record ends in " (deleted)", which a real name may end in too: the
  // link count tells them apart.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::IoError(std::string("fstat: ") + std::strerror(errno));
  if (st.st_nlink == 0) return Status::NotFound("the file has been removed");
  return path;
}

}  // namespace quillmar::os
