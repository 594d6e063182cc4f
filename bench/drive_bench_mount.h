#pragma once
// A note's drive mounted for a benchmark: the namespace built from `in` with `key`, the
// volume mounted on `dir` (no host when the mount fails).
#include <memory>
#include <string>
#include <variant>

#include "quillmar/drive/drive_volume.h"
#include "quillmar/fuse/fuse_mounter.h"

namespace quillmar::bench {

struct BenchDrive {
  std::shared_ptr<drive::DriveVolume> volume;
  std::unique_ptr<fuse::MountedVolume> host;
};

inline BenchDrive mount_bench_drive(const drive::DriveMountInputs& in, std::shared_ptr<const crypto::SecretBytes> key,
                                    const std::string& dir) {
  drive::DataDirListing listing = drive::winfsp_list_data_dir(in.note_folder, 10);
  drive::DriveShared shared;
  shared.notebook_key = std::move(key);
  BenchDrive out;
  auto ctx = drive::build_drive_context(in, listing, shared);
  if (!ctx.ok()) return out;
  out.volume = std::make_shared<drive::DriveVolume>(std::move(*ctx));
  auto mounted = fuse::make_fuse_mounter()->mount(dir, out.volume);
  if (auto* h = std::get_if<std::unique_ptr<fuse::MountedVolume>>(&mounted)) out.host = std::move(*h);
  return out;
}

}  // namespace quillmar::bench
