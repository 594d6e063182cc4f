#pragma once
// The libfuse3 (low-level API) Mounter. A mount shows the file system as "Quillmar" of
// subtype "quillmar", to its owner only, with names and attributes kept by the kernel for
// one second and no cached misses; a file's pages stay cached across opens while the stored
// file behind it is unchanged and nothing changed it through the mount. Its changes are
// told to the kernel by a tick thread (first tick at once, then every second). Thread-safe.

#include <memory>

#include "quillmar/fuse/volume.h"

namespace quillmar::fuse {

std::unique_ptr<Mounter> make_fuse_mounter();

}  // namespace quillmar::fuse
