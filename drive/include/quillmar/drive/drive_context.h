#pragma once
// DriveFileSystem: the namespace a mounted note shows and the state its file-system
// callbacks share. `files` and `folders` are flat maps keyed by "\"-separated paths,
// fully Unicode-lower-cased ("\docs\a.png"); values keep case. The root "\" is implicit.
// Thread safety: `files` and `folders` behind read-write locks (files first when both are
// taken); the queues, counters and shard state each behind their own lock or atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/drive/change_notifications.h"
#include "quillmar/drive/data_dir_listing.h"
#include "quillmar/drive/drive_queues.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/records/drive_records.h"
#include "quillmar/records/result.h"

namespace quillmar::shell {
class AppHandle;
}

namespace quillmar::drive {

// Used where no other time is known (2023-12-30 10:40:00 UTC).
inline constexpr std::uint64_t kFolderCreationTime = 0x01DA3B0C89E54000ULL;
inline constexpr std::uint32_t kShardCapacity = 5000;

struct DriveEntry {
  std::optional<std::pair<std::uint64_t, std::int64_t>> enc_stat;  // size, last write (ns since 1970)
  std::string name;
  std::string mime_type;
  std::string enc_path;
  std::string resource_id;
  std::optional<std::string> orig_name;  // the resource's name when `name` had to differ
  std::uint64_t size = 0;
  std::uint64_t created = 0;  // FILETIME, whole milliseconds
  std::uint64_t modified = 0;
};

using FileMap = std::unordered_map<std::string, DriveEntry>;
using FolderMap = std::unordered_map<std::string, std::string>;
// Handle id to the display path it was opened under, for every open handle with write access.
using WriteHandleMap = Poisonable<std::unordered_map<std::uint64_t, std::string>>;

struct DriveJournal;

// What the mount creates and shares with the mounted drive.
struct DriveShared {
  std::shared_ptr<const crypto::SecretBytes> notebook_key;
  std::shared_ptr<DriveQueues> queues = std::make_shared<DriveQueues>();
  std::shared_ptr<std::atomic<std::uint64_t>> cleanup_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> open_handle_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<WriteHandleMap> write_handles = std::make_shared<WriteHandleMap>("write_handles");
  std::shared_ptr<DriveJournal> journal;  // none: the records live in memory only
};

// Notes that the queues changed (after the change), and writes the journal when it is due:
// both do nothing for a drive without journal. A sync returns once every change noted
// before it is on disk.
void note_journal_change(const DriveShared& shared);
void sync_drive_journal(const DriveShared& shared);
// A new file whose encrypted file is being written: the journal names it (and is on disk)
// from the begin until the end, when the queues take over or the store failed.
void begin_journal_new_file(const DriveShared& shared, records::NewFileInfo info);
void end_journal_new_file(const DriveShared& shared, const std::string& resource_id);

struct DriveShardState {
  std::uint32_t number = 1;
  std::uint32_t fill = 0;
};

struct DriveFileSystem {
  shell::AppHandle* app_handle = nullptr;
  std::string note_folder;
  std::string notebook_root;
  std::string file_extension;
  std::optional<std::string> rescue_dir;
  DriveShared shared;
  Poisonable<DriveShardState> shard{"shard_state"};
  SharedPoisonable<FileMap> files{"files"};
  SharedPoisonable<FolderMap> folders{"folders"};
  ChangeNotificationList change_notifications{"change_notifications"};
  std::atomic<std::uint64_t> next_seq{1};
  std::atomic<std::uint64_t> next_handle_id{1};
  std::uint32_t shard_capacity = kShardCapacity;

  void push_rename_event(records::RenameEvent event) {
    drive::push_rename_event(*shared.queues, next_seq, std::move(event));
    note_journal_change(shared);
  }
  void push_new_file(records::NewFileInfo info) {
    drive::push_new_file(*shared.queues, next_seq, std::move(info));
    note_journal_change(shared);
  }
};

struct DriveMountInputs {
  shell::AppHandle* app_handle = nullptr;
  std::string note_folder;
  std::string notebook_root;
  std::optional<std::string> rescue_dir;
  std::string file_extension;
  std::vector<records::ResourceMeta> resource_metas;
  std::vector<records::ResourceFolder> resource_folders;
};

// Fills the namespace once. Fails only for an id or extension that would put the
// encrypted file outside its folder ("invalid args `resourceMetas`..." /
// "invalid args `fileExtension`..."); every other gap has a fallback.
Result<std::unique_ptr<DriveFileSystem>> build_drive_context(const DriveMountInputs& inputs, DataDirListing& listing,
                                                             DriveShared shared);

// One slot per resource: (file key, display name), or none when it is not shown.
std::vector<std::optional<std::pair<std::string, std::string>>> assign_file_keys(
    const std::vector<records::ResourceMeta>& metas, const std::unordered_set<std::string>& folder_keys);
// "\" + the folder's non-empty components + "\" + name, lower-cased.
std::string file_key_for(const std::optional<std::string>& folder, std::string_view name);
std::string folder_key_for(std::string_view path);
std::pair<std::uint64_t, std::uint64_t> entry_file_times(const records::ResourceMeta& meta, const std::string& enc_path,
                                                         const DataDirListing& listing);
bool is_counted_resource_file(std::string_view name, std::string_view extension);
// A name the interface gives (a resource's or a folder's) as the drive holds it, so that it
// is one entry of its folder: "\\" and "/" become U+F05C and U+F02F, NUL U+F000, each dot of
// a name of dots alone ("." and "..") U+F02E, and the empty name "_"; a name longer than
// Linux takes (255 bytes) has its stem cut, its extension kept. Any other name is kept as
// it is.
inline constexpr std::string_view kNameNul = "\xEF\x80\x80";
inline constexpr std::string_view kNameDot = "\xEF\x80\xAE";
inline constexpr std::string_view kEmptyNameForm = "_";
std::string drive_name_form(std::string_view name);
// The bytes a name the drive holds takes in Linux: a backslash held in it is one byte there.
std::size_t linux_name_size(std::string_view name);
// A "/"-separated folder path with each of its names in the drive's form ("/" for none).
std::string drive_folder_path_form(std::string_view path);
// The name a record gives as a resource's old one: the notebook's name when the drive shows
// another, unless that name would read as a step out of its folder (then none is given).
std::optional<std::string> recorded_old_name(const DriveEntry& entry);
// "res_" + the number, at least 4 digits ("res_0001").
std::string shard_folder_name(std::uint32_t number);

// Milliseconds since 1970 as FILETIME: 0 for ms <= 0, saturating.
std::uint64_t filetime_from_ms(std::int64_t ms);
std::uint64_t filetime_now();
// The newest `modified` of the files directly in `folder_key`, else the creation constant.
std::uint64_t folder_time(std::string_view folder_key, const FileMap& files);
// The key of the node a path names. A folder is found under the name it is shown by as well
// as under its key: each name is first matched, ignoring case, against the shown names of
// the folders in its parent, and else taken as a key segment. Without such a match the key
// is the lower-cased path as it is.
std::string path_key_of(DriveFileSystem& fs, std::string_view path);
std::string key_display_path(DriveFileSystem& fs, const std::optional<std::string>& display_path, std::string_view key,
                             const std::optional<std::string>& last_name);

}  // namespace quillmar::drive
