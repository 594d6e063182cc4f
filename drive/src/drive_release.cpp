#include "quillmar/drive/drive_release.h"

#include <cstdint>
#include <optional>

#include "quillmar/drive/drive_store.h"

namespace quillmar::drive {
namespace {

// A handle lives from open to release, so its address names it for the barrier.
std::uint64_t id_of(const FileContext& ctx) { return reinterpret_cast<std::uintptr_t>(&ctx); }

std::string key_of(FileContext& ctx) { return ctx.state.lock_ignoring_poison()->path_key; }

}  // namespace

void drive_flushed(ReleaseBarrier& barrier, FileContext& ctx) {
  if (handle_has_changes(ctx)) barrier.flushed(id_of(ctx), key_of(ctx));
}

void drive_release(DriveFileSystem& fs, ReleaseBarrier& barrier, FileContext& ctx) {
  barrier.releasing(id_of(ctx), key_of(ctx), handle_has_changes(ctx));
  // The kernel names no path at release; the handle's key gives the display path.
  drive_cleanup(fs, ctx, std::nullopt, false);
  barrier.released(id_of(ctx));
}

}  // namespace quillmar::drive
