/*
 * Presents the drive's file system to FUSE as a volume: paths become backslash keys, and the
 * results of the drive operations become node details or errno values. Opening or creating a file
 * yields an open-file object that owns its context and registers it in a set shared with the
 * volume. Rename walks that set to move open handles to their new keys. Lookups and listings read
 * the file and folder maps directly, while queued change notifications are turned into kernel
 * cache invalidations.
 */
#include "quillmar/drive/drive_volume.h"

#include <algorithm>

#include "quillmar/drive/drive_contents.h"
#include "quillmar/drive/drive_create.h"
#include "quillmar/drive/drive_delete.h"
#include "quillmar/drive/drive_rename.h"
#include "quillmar/drive/drive_store.h"
#include "quillmar/platform/files.h"

namespace quillmar::drive {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;

// FILETIME counts steps of 100 ns, hence the factor. A value 10000000 above the epoch gives
// 1000000000 ns, one second; the epoch itself and anything earlier, including an unset 0, give 0.
std::int64_t filetime_to_ns(std::uint64_t ft) {
  if (ft <= kUnixEpochFiletime) return 0;
  return static_cast<std::int64_t>((ft - kUnixEpochFiletime) * 100);
}

// The root is ruled out by name so that it cannot be listed as an entry of a folder, itself
// included.
bool is_child_of(std::string_view key, std::string_view folder) { return notify_parent(key) == folder && key != "\\"; }

// "\a\b" gives "b". Without a backslash the search yields npos, which wraps to 0 when 1 is added,
// so the whole key is returned.
std::string_view last_name(std::string_view key) { return key.substr(key.find_last_of('\\') + 1); }

// A folder has no times of its own here: one time worked out from the file map serves as both
// modified and created. The caller must hold the files lock while this runs.
fuse::NodeInfo folder_info(std::string_view key, const FileMap& files) {
  const std::int64_t t = filetime_to_ns(folder_time(key, files));
  return {true, 0, t, t};
}

fuse::NodeInfo file_info(const DriveEntry& e) {
  return {false, e.size, filetime_to_ns(e.modified), filetime_to_ns(e.created)};
}

std::variant<fuse::NodeInfo, int> node_info_of(const std::variant<DriveFileInfo, DriveStatus>& r) {
  if (auto* status = std::get_if<DriveStatus>(&r)) return errno_of(*status);
  const auto& info = std::get<DriveFileInfo>(r);
  return fuse::NodeInfo{info.directory, info.size, filetime_to_ns(info.modified), filetime_to_ns(info.created)};
}

// One open handle as FUSE sees it. The context is registered for the object's whole life, so a
// rename can reach it at any moment. Contents are stored by flush and release; the destructor's
// own body only takes the context out of the set.
class DriveOpenFile final : public fuse::OpenFile {
 public:
  DriveOpenFile(DriveFileSystem& fs, std::unique_ptr<FileContext> ctx, std::shared_ptr<OpenContexts> open)
      : fs_(fs), ctx_(std::move(ctx)), open_(std::move(open)) {
    open_->lock_ignoring_poison()->insert(ctx_.get());
  }
  // This body runs before the members are destroyed, so the pointer leaves the set while the
  // context still exists. Otherwise a rename could follow a dangling pointer.
  ~DriveOpenFile() override { open_->lock_ignoring_poison()->erase(ctx_.get()); }
  std::variant<std::size_t, int> read(char* buf, std::size_t length, std::uint64_t offset) override {
    // An oversized read is cut to the 32-bit limit and simply returns fewer bytes than asked.
    auto n = drive_read(fs_, *ctx_, reinterpret_cast<std::uint8_t*>(buf), offset,
                        static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX)));
    if (auto* status = std::get_if<DriveStatus>(&n)) return errno_of(*status);
    return std::get<std::size_t>(n);
  }
  std::variant<std::size_t, int> write(const char* data, std::size_t length, std::uint64_t offset, bool append,
                                       bool constrained) override {
    // A write is refused rather than cut: a length of 4294967296 would become 0 in the cast below
    // and nothing would be written.
    if (length > UINT32_MAX) return EINVAL;
    auto r = drive_write(fs_, *ctx_, reinterpret_cast<const std::uint8_t*>(data), offset,
                         static_cast<std::uint32_t>(length), append, constrained);
    if (auto* status = std::get_if<DriveStatus>(&r)) return errno_of(*status);
    return std::get<DriveWriteResult>(r).count;
  }
  std::variant<fuse::NodeInfo, int> set_size(std::uint64_t size, bool allocation_only) override {
    return node_info_of(drive_set_file_size(fs_, *ctx_, size, allocation_only));
  }
  std::variant<fuse::NodeInfo, int> info() override { return node_info_of(drive_get_file_info(fs_, *ctx_)); }
  std::optional<fuse::ContentStamp> content_stamp() override {
    auto h = ctx_->state.lock_ignoring_poison();
    // A handle's own copy is not the stored file.
    if (!h->enc_path || !h->stamp_at_open || !std::holds_alternative<std::monostate>(h->write_buffer))
      return std::nullopt;
    // This is the stamp recorded when the handle was opened, not a fresh look at the file, so it
    // describes the contents the handle started from.
    const os::FileStamp& st = *h->stamp_at_open;
    return fuse::ContentStamp{st.dev, st.ino, st.size, st.mtime_nanos, st.ctime_nanos};
  }
  bool flush() override { return drive_flush(fs_, *ctx_); }
  bool has_changes() override { return handle_has_changes(*ctx_); }
  // The end of the handle, where contents that cannot be stored go to the rescue. The delete flag
  // is always false here because deletions come through remove().
  void release() override { drive_cleanup(fs_, *ctx_, std::nullopt, false); }
  int overwrite() override {
    auto r = drive_overwrite(fs_, *ctx_);
    return std::holds_alternative<DriveStatus>(r) ? errno_of(std::get<DriveStatus>(r)) : 0;
  }

 private:
  DriveFileSystem& fs_;
  std::unique_ptr<FileContext> ctx_;
  std::shared_ptr<OpenContexts> open_;
};

}  // namespace

std::variant<std::unique_ptr<fuse::OpenFile>, int> DriveVolume::open(const std::string& path, bool write_access) {
  auto ctx = drive_open(*fs_, path, write_access);
  if (auto* status = std::get_if<DriveStatus>(&ctx)) return errno_of(*status);
  return std::make_unique<DriveOpenFile>(*fs_, std::move(std::get<std::unique_ptr<FileContext>>(ctx)), open_);
}

std::variant<std::unique_ptr<fuse::OpenFile>, int> DriveVolume::create(const std::string& path) {
  auto made = drive_create(*fs_, path, false);
  if (auto* status = std::get_if<DriveStatus>(&made)) return errno_of(*status);
  return std::make_unique<DriveOpenFile>(*fs_, std::move(std::get<DriveCreated>(made).ctx), open_);
}

std::variant<fuse::NodeInfo, int> DriveVolume::make_folder(const std::string& path) {
  auto made = drive_create(*fs_, path, true);
  if (auto* status = std::get_if<DriveStatus>(&made)) return errno_of(*status);
  return node_info_of(std::get<DriveCreated>(made).info);
}

int DriveVolume::rename(const std::string& from, const std::string& to, bool replace) {
  // The kernel names no handle for a rename: every handle on the old name (or below the
  // old folder) follows, so that its store finds the entry. The keys are those the names
  // had before: a folder found by its shown name is no longer found so once renamed.
  const std::string old_key = node_key(from);
  const std::string new_key = node_key(to);
  // The open handles are touched only after the rename has succeeded, so a failed one leaves their
  // keys alone.
  if (auto failed = drive_rename(*fs_, nullptr, from, to, replace)) return errno_of(*failed);
  if (old_key == new_key) return 0;
  auto open = open_->lock_ignoring_poison();
  // The set stays locked during the walk, so no handle can be destroyed under it; each key is
  // changed under that handle's own lock, since a store reads it there. Renaming "\a" to "\b"
  // turns "\a\x" into "\b\x", but "\ab" stays because the tested prefix ends in a backslash.
  for (FileContext* ctx : *open) {
    auto h = ctx->state.lock_ignoring_poison();
    if (h->path_key == old_key) {
      h->path_key = new_key;
    } else if (h->path_key.starts_with(old_key + '\\')) {
      h->path_key = new_key + h->path_key.substr(old_key.size());
    }
  }
  return 0;
}

int DriveVolume::remove(const std::string& path, bool directory) {
  // Linux unlinks at once: the deletion does not wait for the last handle to close.
  auto failed = drive_remove(*fs_, path, directory);
  return failed ? errno_of(*failed) : 0;
}

fuse::VolumeSpace DriveVolume::space() {
  // Programs that check for room before copying see at least 16 TiB.
  constexpr std::uint64_t kFloor = 0x100000000000ULL;
  auto disk = os::disk_space(fs_->note_folder);
  if (!disk.ok()) return {kFloor, kFloor};
  return {std::max(disk->total, kFloor), disk->available};
}

std::string DriveVolume::node_key(const std::string& path) { return path_key_of(*fs_, path); }

// No value means either that the path does not exist or that a map could not be locked. The files
// lock is taken before the folders lock, in the same order as in list().
std::optional<fuse::NodeInfo> DriveVolume::stat(const std::string& path) {
  const std::string key = node_key(path);
  auto files = fs_->files.read();
  if (!files.ok()) return std::nullopt;
  // The root is answered before the folder map is consulted, so it needs no entry there.
  if (key == "\\") return folder_info(key, **files);
  auto folders = fs_->folders.read();
  if (!folders.ok()) return std::nullopt;
  // A key that is both a folder and a file is the folder, as on open.
  if ((**folders).contains(key)) return folder_info(key, **files);
  if (auto it = (**files).find(key); it != (**files).end()) return file_info(it->second);
  return std::nullopt;
}

std::optional<std::vector<fuse::DirItem>> DriveVolume::list(const std::string& path) {
  const std::string key = node_key(path);
  auto files = fs_->files.read();
  if (!files.ok()) return std::nullopt;
  auto folders = fs_->folders.read();
  if (!folders.ok()) return std::nullopt;
  if (key != "\\" && !(**folders).contains(key)) return std::nullopt;
  std::vector<fuse::DirItem> items;
  for (const auto& [k, name] : **folders) {
    // A folder recorded without a display name is shown by the last part of its key.
    if (is_child_of(k, key))
      items.push_back({name.empty() ? std::string(last_name(k)) : name, folder_info(k, **files)});
  }
  for (const auto& [k, entry] : **files) {
    if (is_child_of(k, key)) items.push_back({entry.name, file_info(entry)});
  }
  // Byte order, folders before files among equal names; a name the kernel cannot carry
  // is left out (a backslash held in a name reaches the kernel as one byte).
  std::erase_if(items, [](const fuse::DirItem& item) { return linux_name_size(item.name) > kNameMax; });
  // The sort must be stable: folders were added first, and only their original order keeps them
  // ahead of files with the same name.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return items;
}

std::vector<fuse::Invalidation> invalidations_for(const std::vector<ChangeNotification>& merged) {
  std::vector<fuse::Invalidation> out;
  out.reserve(merged.size());
  for (const auto& item : merged) {
    // A modification leaves the name on the same node, so only the inode's cached data is stale.
    // Other actions change what the name leads to, so the directory entry itself has to go.
    out.push_back({item.path, item.action == kActionModified ? fuse::Invalidation::Kind::kInode
                                                             : fuse::Invalidation::Kind::kEntry});
  }
  return out;
}

std::vector<fuse::Invalidation> DriveVolume::take_invalidations() {
  auto batch = take_change_notifications(fs_->change_notifications);
  // No pending batch is the ordinary idle case and gives an empty list.
  if (!batch) return {};
  return invalidations_for(merge_change_notifications(std::move(*batch)));
}

}  // namespace quillmar::drive
