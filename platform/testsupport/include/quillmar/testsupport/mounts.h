#pragma once
// Bind mounts for tests that need a destination the kernel refuses to rename over (EBUSY).
// Only root may mount; callers skip (or fail under CI) when bind_mount answers false.

#include <string>

namespace quillmar::testing {

// Mounts `source` over `target` (both must exist); false when not root or refused.
bool bind_mount(const std::string& source, const std::string& target);
// Undoes bind_mount; false when the kernel refuses.
bool unmount(const std::string& target);

}  // namespace quillmar::testing
