/*
 * Thin wrappers over the kernel's mount calls that reduce each outcome to a bool.
 */
#include "quillmar/testsupport/mounts.h"

#include <sys/mount.h>
#include <unistd.h>

namespace quillmar::testing {

bool bind_mount(const std::string& source, const std::string& target) {
  // Without root, && stops before mount is called.
  return ::geteuid() == 0 && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool unmount(const std::string& target) { return ::umount(target.c_str()) == 0; }

}  // namespace quillmar::testing
