#pragma once
// Mounting a note's attachments: the drive folder, the mount itself and the command
// `mount_winfsp_drive`. The mount runs on the blocking pool with the slot reserved.
// Thread safety: any thread; the slot decides which mount goes on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/drive/drive_slot.h"
#include "quillmar/fuse/volume.h"
#include "quillmar/records/drive_records.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {
struct NotebookKeyIndex;
}
namespace quillmar::shell {
class CommandTable;
class Runtime;
class AppHandle;
}  // namespace quillmar::shell

namespace quillmar::drive {

// What the program hands the drive at start-up (a managed state).
struct DriveServices {
  static constexpr std::string_view kStateName = "DriveServices";
  std::shared_ptr<fuse::Mounter> mounter;
  std::function<Status(const std::string& dir)> grant_asset_scope;
  std::function<void(const std::string& dir)> withdraw_asset_scope;
};

struct MountArgs {
  std::string note_id;
  std::string note_folder;
  std::string notebook_root;
  std::optional<std::string> notebook_id;
  std::string file_extension;
  std::vector<records::ResourceMeta> resource_metas;
  std::vector<records::ResourceFolder> resource_folders;
  std::string drive_letter;
  std::optional<std::string> note_path;
  std::optional<std::string> mounted_source;
};

// Where drive folders live: QUILLMAR_DRIVE_ROOT, else $XDG_RUNTIME_DIR/quillmar-drive, else
// <temp>/quillmar-drive-<uid>.
std::string drive_mount_root();

// The file-system type of the drive's own mounts ("fuse.quillmar").
inline constexpr const char* kDriveMountType = "fuse.quillmar";

// Detaches the dead mounts a run that ended without unmounting left on the drive folders
// (<root>/A .. <root>/Z): only those of the drive's own type whose server is gone, never a
// live mount nor another file system's. Called once at start-up; failures are logged.
void clear_dead_drive_mounts();

// "ドライブ <letter>: へのマウントエラー: <text>".
std::string mount_point_error(std::string_view letter, std::string_view text);

// The folder of a drive letter ("q", "Q:" and "Q::" all name <root>/Q), or the mount-point
// error for anything that is not one ASCII letter; no path is formed from such a text.
Result<std::string> drive_folder_for(std::string_view drive_letter);

bool is_resource_shard_dir_name(std::string_view name);
bool has_nested_resources_folder(const DataDirListing& listing);

// The whole command past the argument reading: key checks, the reservation, the mount on
// the blocking pool and the decision to keep it.
Result<records::MountResult> mount_winfsp_drive(DriveSlotCell& cell, DriveServices& services,
                                                keys::NotebookKeyIndex& index, shell::Runtime& runtime,
                                                shell::AppHandle* app, const std::string& data_dir, MountArgs args);

void register_drive_commands(shell::CommandTable& table);

}  // namespace quillmar::drive
