#pragma once
// The two ends of a handle as the kernel reports them: a flush at every close(2) of one of
// its descriptors, and the release once the last is gone, which stores the handle's
// changes. The barrier lets name operations wait for stores a close left behind.
// Thread safety: as drive_cleanup.
#include "quillmar/drive/drive_handles.h"
#include "quillmar/drive/release_barrier.h"

namespace quillmar::drive {

// Notes the handle in `barrier` when it holds changes not yet stored.
void drive_flushed(ReleaseBarrier& barrier, FileContext& ctx);
// Stores the handle's changes (or rescues them) and lets waiters on its key go on.
void drive_release(DriveFileSystem& fs, ReleaseBarrier& barrier, FileContext& ctx);

}  // namespace quillmar::drive
