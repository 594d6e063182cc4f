/*
 * Reads the mount request's named arguments into MountArgs, runs the mount with the application's
 * shared state and returns the result as JSON, and registers this command along with those for
 * stop and status.
 */
#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/drive_status.h"
#include "quillmar/drive/drive_stop.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/shell/command.h"

namespace quillmar::drive {
namespace {

shell::Reply mount_command(shell::Invocation& inv) {
  MountArgs a;
  // Each of these steps returns its error at once, so no mount begins with arguments half read.
  // The quoted names must match what the caller sends; a changed one still compiles.
  QM_ASSIGN_OR_RETURN(a.note_id, inv.arg<std::string>("noteId"));
  QM_ASSIGN_OR_RETURN(a.note_folder, inv.path_arg("noteFolderPath"));
  QM_ASSIGN_OR_RETURN(a.notebook_root, inv.path_arg("notebookRoot"));
  QM_ASSIGN_OR_RETURN(a.notebook_id, inv.optional_arg<std::string>("notebookId"));
  QM_ASSIGN_OR_RETURN(a.file_extension, inv.path_arg("fileExtension"));
  QM_ASSIGN_OR_RETURN(a.resource_metas, inv.arg<std::vector<records::ResourceMeta>>("resourceMetas"));
  QM_ASSIGN_OR_RETURN(a.resource_folders, inv.arg<std::vector<records::ResourceFolder>>("resourceFolders"));
  QM_ASSIGN_OR_RETURN(a.drive_letter, inv.arg<std::string>("driveLetter"));
  QM_ASSIGN_OR_RETURN(a.note_path, inv.optional_path_arg("notePath"));
  QM_ASSIGN_OR_RETURN(a.mounted_source, inv.optional_arg<std::string>("mountedSource"));
  shell::AppHandle& app = inv.app();
  // `a` is moved into the call and must not be read afterwards. A failed mount returns here,
  // before any JSON is made.
  QM_ASSIGN_OR_RETURN(
      records::MountResult result,
      mount_winfsp_drive(inv.state<DriveSlotCell>(), inv.state<DriveServices>(), inv.state<keys::NotebookKeyIndex>(),
                         app.runtime(), &app, app.data_dir(), std::move(a)));
  return shell::json_reply(result);
}

}  // namespace

void register_drive_commands(shell::CommandTable& table) {
  table.add_async("mount_winfsp_drive", mount_command);
  register_drive_stop_commands(table);
  register_drive_status_commands(table);
}

}  // namespace quillmar::drive
