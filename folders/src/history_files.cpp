/*
 * Recognises history file names and writes a history file with a given modification time, without
 * ever replacing one. The path's shape, the note folder and the time are checked before anything
 * is created. The text then goes into a temporary file in the history folder, and only when its
 * time has been set, synced and read back does a rename give it its real name. True means written,
 * false means the name was already taken, and the rest are error statuses.
 */
#include "quillmar/folders/history_files.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "new_file.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::folders {
namespace {

constexpr std::string_view kPrefixes[] = {"conflict_", "conflict_local_", "conflict_cloud_", "pre_conflict_local_",
                                          "pre_rollback_local_"};
// The file system may keep coarser times than asked for.
constexpr std::int64_t kMtimeSlackMs = 2000;

// The path's components, empty and "." ones dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : os::split_components(path)) {
    if (!c.empty() && c != ".") out.push_back(std::move(c));
  }
  return out;
}

Status failed(std::string_view what, int err) { return Status::Error(std::string(what) + os::error_text(err)); }

}  // namespace

bool is_history_file_name(std::string_view name) {
  std::string_view ext;
  if (name.ends_with(".html")) {
    ext = ".html";
  } else if (name.ends_with(".enc")) {
    ext = ".enc";
  } else {
    return false;
  }
  // "20240131T094500.html" leaves 15 characters: 8 digits, 'T', 6 digits. Only the shape is
  // checked, so "99999999T999999" passes too.
  std::string_view stamp = name.substr(0, name.size() - ext.size());
  return stamp.size() == 15 && records::all_ascii_digits(stamp.substr(0, 8)) && stamp[8] == 'T' &&
         records::all_ascii_digits(stamp.substr(9));
}

bool is_prefixed_history_file_name(std::string_view name) {
  if (is_history_file_name(name)) return true;
  // The rest after a prefix must be a complete history name. "conflict_local_20240131T094500.enc"
  // fails under "conflict_", where "local_" is left over, and matches under "conflict_local_".
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [name](std::string_view p) {
    return name.starts_with(p) && is_history_file_name(name.substr(p.size()));
  });
}

Result<bool> write_history_file(const std::string& path, std::string_view text, std::int64_t mtime_ms) {
  const Status invalid_path = Status::Error("history_write_invalid_path");
  const Status not_history_dir = Status::Error("history_write_not_history_dir");
  auto parts = components(path);
  if (parts.empty() || parts.back() == ".." || !records::is_valid_utf8(parts.back())) return invalid_path;
  const std::string name = parts.back();
  if (!is_prefixed_history_file_name(name)) return Status::Error("history_write_invalid_name");
  if (parts.size() < 2 || parts[parts.size() - 2] != "._history") return not_history_dir;
  const bool absolute = os::is_absolute(path);
  std::string note_folder = absolute ? "/" : "";
  // Joins all but the last two components: "/v/n/._history/x.html" gives "/v/n". A relative
  // "._history/x.html" leaves nothing and is refused.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) note_folder = os::join(note_folder, parts[i]);
  if (note_folder.empty()) return Status::Error("history_write_note_folder_missing");
  const std::string history_dir = os::join(note_folder, "._history");
  if (auto meta = os::stat_path(note_folder); !meta.ok() || !meta->is_dir) {
    return Status::Error("history_write_note_folder_missing");
  }
  // Above the largest file time the records can hold the time cannot be kept: refused
  // before any file is made.
  if (mtime_ms < 1 || mtime_ms > kMaxHistoryMillis) return Status::Error("history_write_invalid_time");
  // An existing name is accepted here whatever it is; the stat below refuses one that is not a
  // folder.
  if (int err = os::mkdir_errno(history_dir, 0755); err != 0 && !os::is_exists(err)) {
    return failed("history_write_mkdir_failed: ", err);
  }
  if (auto meta = os::stat_path(history_dir); !meta.ok() || !meta->is_dir) return not_history_dir;
  const std::string target = os::join(history_dir, name);
  // Saves the work when the name is taken. The rename further down is what really decides, since
  // the file may still appear in between.
  if (os::exists(target)) return false;

  // Process id and time keep writers apart, and the .tmp ending keeps a leftover from passing as a
  // history file.
  const std::string tmp =
      os::join(history_dir, "." + name + "." + std::to_string(os::process_id()) + "-" +
                                std::to_string(std::max<std::int64_t>(0, os::clock().wall_nanos())) + ".tmp");
  auto file = create_written_file(tmp, text, 0644);
  if (!file.ok()) return failed("history_write_failed: ", file.error());
  // Splits into seconds and nanoseconds: 1700000000123 becomes 1700000000 and 123000000.
  int err = file->set_modified_time(mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000);
  // Synced a second time because create_written_file synced before the time was set.
  if (err == 0) err = file->sync();
  if (err != 0) {
    file->close();
    (void)os::unlink_errno(tmp);
    return failed("history_write_failed: ", err);
  }
  // Read back from the synced file: the file system may round or refuse the time.
  auto kept = file->modified_time_millis();
  file->close();
  if (!kept.ok() || *kept < 0 || std::abs(*kept - mtime_ms) > kMtimeSlackMs) {
    (void)os::unlink_errno(tmp);
    return Status::Error("history_write_mtime_unset");
  }
  if (int move = os::rename_noreplace_errno(tmp, target); move != 0) {
    (void)os::unlink_errno(tmp);
    if (os::exists(target)) return false;  // another writer got there first
    return failed("history_write_move_failed: ", move);
  }
  (void)os::fsync_dir(history_dir);
  return true;
}

}  // namespace quillmar::folders
