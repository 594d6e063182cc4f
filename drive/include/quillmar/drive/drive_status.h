#pragma once
// What the interface asks of the one drive without mounting or stopping it: the two queues
// (copied, and shortened by acknowledgement), the handle and cleanup counters, which files
// are open for writing, whether a drive or a note is mounted, and opening a drive folder in
// the file manager. Each command holds the slot's lock for an in-memory copy or count only;
// a slot that is not mounted answers neutrally ([], 0, false, null).
// Thread safety: any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/drive/drive_slot.h"
#include "quillmar/records/status.h"

namespace quillmar::shell {
class CommandTable;
}

namespace quillmar::drive {

// Whether the drive's note folder lies in `path` (the same folder or below it). Both texts
// have backslashes read as slashes and trailing slashes cut; an empty `path` matches any
// drive; the comparison is byte for byte.
bool drive_path_matches(const MountedDrive& drive, std::string_view path);

// Handles open for writing on the drive (0 when `path` does not match it).
std::uint64_t write_handle_count(const MountedDrive& drive, std::string_view path);
// The distinct paths of those handles in ascending byte order (none when `path` does not match).
std::vector<std::string> write_handle_paths(const MountedDrive& drive, std::string_view path);

// Opens the folder of a drive letter ("E", "E:" or "E::"; upper-case only) with the
// desktop's default program, without waiting for it. "無効なドライブレターです" for any
// other text; "explorer.exe 起動エラー: " and the system's text when it cannot be started.
Status open_drive_in_explorer(std::string_view drive_letter);

// The status and acknowledgement commands and `open_drive_in_explorer`.
void register_drive_status_commands(shell::CommandTable& table);

}  // namespace quillmar::drive
