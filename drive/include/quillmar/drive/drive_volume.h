#pragma once
// The drive's namespace as the FUSE adapter sees it: folders and files of a mounted note,
// looked up by their lower-cased keys, and the merged change notifications turned into
// what the kernel must forget. Thread safety: as DriveFileSystem.
#include <memory>
#include <unordered_set>

#include "quillmar/drive/drive_context.h"
#include "quillmar/drive/drive_handles.h"
#include "quillmar/fuse/volume.h"

namespace quillmar::drive {

// The handles open through a volume. A rename by name moves their keys along, as a
// descriptor follows its file on Linux.
using OpenContexts = Poisonable<std::unordered_set<FileContext*>>;

class DriveVolume final : public fuse::Volume {
 public:
  explicit DriveVolume(std::unique_ptr<DriveFileSystem> fs) : fs_(std::move(fs)) {}

  std::optional<fuse::NodeInfo> stat(const std::string& path) override;
  std::optional<std::vector<fuse::DirItem>> list(const std::string& path) override;
  std::variant<std::unique_ptr<fuse::OpenFile>, int> open(const std::string& path, bool write_access) override;
  std::variant<std::unique_ptr<fuse::OpenFile>, int> create(const std::string& path) override;
  std::variant<fuse::NodeInfo, int> make_folder(const std::string& path) override;
  int rename(const std::string& from, const std::string& to, bool replace) override;
  int remove(const std::string& path, bool directory) override;
  fuse::VolumeSpace space() override;
  std::string node_key(const std::string& path) override;
  std::vector<fuse::Invalidation> take_invalidations() override;

  DriveFileSystem& context() { return *fs_; }

 private:
  std::unique_ptr<DriveFileSystem> fs_;
  std::shared_ptr<OpenContexts> open_ = std::make_shared<OpenContexts>("open_files");
};

// A modified item asks the kernel to drop the node's data and attributes; every other
// action names an entry.
std::vector<fuse::Invalidation> invalidations_for(const std::vector<ChangeNotification>& merged);

}  // namespace quillmar::drive
