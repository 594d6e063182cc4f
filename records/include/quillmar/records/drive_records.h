#pragma once
// Records of the virtual drive: what the mount reads, what the drive answers, and the
// outer object of the held-events file (layout: held_events.md).
//
// `ResourceMeta` (camelCase) and `ResourceFolder` are read from the mount's list arguments;
// in array form the optional `folder`/`parent` element must be present while the
// defaulted tail may be cut off. The replies use snake_case keys and write every member.
// `NewFileInfo` and `RenameEvent` are the drive's queued events; each has a text form
// (declaration order) and a value form (keys sorted, for the sealed payload). A
// `RenameEvent` writes `seq`, then `type` naming its kind, then that kind's members;
// `old_name`/`old_folder` are left out when none. Thread safety: plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/records/key_records.h"
#include "quillmar/records/record.h"

namespace quillmar::records {

struct ResourceMeta {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::optional<std::string> folder;  // none: the drive's root
  std::optional<std::uint32_t> res_shard_num;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;  // times used only when both are present
};

struct ResourceFolder {
  std::string id;
  std::string path;
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

struct MountResult {
  std::string drive_letter;
  std::uint64_t file_count = 0;
  std::uint64_t folder_count = 0;
  bool nested_resources_named = false;
  // The folder the drive is mounted on; on Linux it stands where a drive root would.
  std::string mount_path;
};

struct NewFileInfo {
  std::uint64_t seq = 0;
  std::string virtual_path;
  std::string file_name;
  std::uint64_t size = 0;
  std::string mime_type;
  std::string resource_id;
  std::uint32_t res_shard_num = 0;
};

// The kinds of change a `RenameEvent` carries; the struct name is the `type` text.
struct FileMoved {
  std::string resource_id;
  std::string new_folder;
  std::optional<std::string> old_name;
  std::optional<std::string> old_folder;
};
struct FileRenamed {
  std::string resource_id;
  std::string new_name;
  std::optional<std::string> old_name;
  std::optional<std::string> old_folder;
};
struct FolderRenamed {
  std::string old_path;
  std::string new_path;
  std::string new_name;
};
struct FileDeleted {
  std::string resource_id;
  std::string enc_path;
  std::optional<std::string> old_name;
  std::optional<std::string> old_folder;
};
struct FileRecovered {
  std::string resource_id;
  std::string correct_folder;
};
struct FolderCreated {
  std::string virtual_path;
  std::string parent_path;
  std::string display_name;
  std::map<std::string, std::string> ancestor_display_names;
};
struct FolderDeleted {
  std::string virtual_path;
};
struct FileContentUpdated {
  std::string resource_id;
  std::optional<std::string> old_name;
  std::optional<std::string> old_folder;
  // The file's size in bytes after the change (absent in events written before it was kept).
  std::optional<std::uint64_t> new_size;
};

struct RenameEvent {
  std::uint64_t seq = 0;
  std::variant<FileMoved, FileRenamed, FolderRenamed, FileDeleted, FileRecovered, FolderCreated, FolderDeleted,
               FileContentUpdated>
      change;
};

// What the drive still held when it was stopped, in queue order.
struct DrainResult {
  std::vector<NewFileInfo> new_files;
  std::vector<RenameEvent> rename_events;
};

// The numbers of sealed events: the `counts` member of the held-events file.
struct HeldEventCounts {
  std::uint64_t new_files = 0;
  std::uint64_t rename_events = 0;
};

// The outer object of the held-events file, members in the order they are written.
struct HeldEventsFileRecord {
  std::uint32_t v = 2;
  std::string kind = "winfsp-held-events";
  std::string notebook_id;
  std::int64_t sealed_at_ms = 0;
  HeldEventCounts counts;
  EncryptedBlob sealed;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::ResourceMeta> {
  using R = records::ResourceMeta;
  static constexpr std::string_view kName = "ResourceMeta";
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("mimeType", &R::mime_type),
      required("size", &R::size), optional("folder", &R::folder), defaulted("resShardNum", &R::res_shard_num),
      defaulted("createdAtMs", &R::created_at_ms), defaulted("updatedAtMs", &R::updated_at_ms));
};

template <>
struct RecordTraits<records::ResourceFolder> {
  using R = records::ResourceFolder;
  static constexpr std::string_view kName = "ResourceFolder";
  static constexpr auto kFields = std::make_tuple(required("id", &R::id), required("path", &R::path),
                                                  optional("parent", &R::parent), defaulted("name", &R::name));
};

template <>
struct RecordTraits<records::MountResult> {
  using R = records::MountResult;
  static constexpr std::string_view kName = "MountResult";
  static constexpr auto kFields = std::make_tuple(
      required("drive_letter", &R::drive_letter), required("file_count", &R::file_count),
      required("folder_count", &R::folder_count), required("nested_resources_named", &R::nested_resources_named),
      defaulted("mount_path", &R::mount_path));
};

template <>
struct RecordTraits<records::NewFileInfo> {
  using R = records::NewFileInfo;
  static constexpr std::string_view kName = "NewFileInfo";
  static constexpr auto kFields = std::make_tuple(
      required("seq", &R::seq), required("virtual_path", &R::virtual_path), required("file_name", &R::file_name),
      required("size", &R::size), required("mime_type", &R::mime_type), required("resource_id", &R::resource_id),
      required("res_shard_num", &R::res_shard_num));
};

template <>
struct RecordTraits<records::FileMoved> {
  using R = records::FileMoved;
  static constexpr std::string_view kName = "FileMoved";
  static constexpr auto kFields =
      std::make_tuple(required("resource_id", &R::resource_id), required("new_folder", &R::new_folder),
                      omitted_if_none("old_name", &R::old_name), omitted_if_none("old_folder", &R::old_folder));
};
template <>
struct RecordTraits<records::FileRenamed> {
  using R = records::FileRenamed;
  static constexpr std::string_view kName = "FileRenamed";
  static constexpr auto kFields =
      std::make_tuple(required("resource_id", &R::resource_id), required("new_name", &R::new_name),
                      omitted_if_none("old_name", &R::old_name), omitted_if_none("old_folder", &R::old_folder));
};
template <>
struct RecordTraits<records::FolderRenamed> {
  using R = records::FolderRenamed;
  static constexpr std::string_view kName = "FolderRenamed";
  static constexpr auto kFields = std::make_tuple(
      required("old_path", &R::old_path), required("new_path", &R::new_path), required("new_name", &R::new_name));
};
template <>
struct RecordTraits<records::FileDeleted> {
  using R = records::FileDeleted;
  static constexpr std::string_view kName = "FileDeleted";
  static constexpr auto kFields =
      std::make_tuple(required("resource_id", &R::resource_id), required("enc_path", &R::enc_path),
                      omitted_if_none("old_name", &R::old_name), omitted_if_none("old_folder", &R::old_folder));
};
template <>
struct RecordTraits<records::FileRecovered> {
  using R = records::FileRecovered;
  static constexpr std::string_view kName = "FileRecovered";
  static constexpr auto kFields =
      std::make_tuple(required("resource_id", &R::resource_id), required("correct_folder", &R::correct_folder));
};
template <>
struct RecordTraits<records::FolderCreated> {
  using R = records::FolderCreated;
  static constexpr std::string_view kName = "FolderCreated";
  static constexpr auto kFields = std::make_tuple(
      required("virtual_path", &R::virtual_path), required("parent_path", &R::parent_path),
      required("display_name", &R::display_name), required("ancestor_display_names", &R::ancestor_display_names));
};
template <>
struct RecordTraits<records::FolderDeleted> {
  using R = records::FolderDeleted;
  static constexpr std::string_view kName = "FolderDeleted";
  static constexpr auto kFields = std::make_tuple(required("virtual_path", &R::virtual_path));
};
template <>
struct RecordTraits<records::FileContentUpdated> {
  using R = records::FileContentUpdated;
  static constexpr std::string_view kName = "FileContentUpdated";
  static constexpr auto kFields =
      std::make_tuple(required("resource_id", &R::resource_id), omitted_if_none("old_name", &R::old_name),
                      omitted_if_none("old_folder", &R::old_folder), omitted_if_none("new_size", &R::new_size));
};

// Write-only: `seq`, `type`, then the kind's own members.
template <>
struct Codec<records::RenameEvent> {
  static std::string expectation() { return "struct RenameEvent"; }
  static void write(std::string& out, const records::RenameEvent& e) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          out += "{\"seq\":";
          out += std::to_string(e.seq);
          out += ",\"type\":";
          write_string(out, RecordTraits<K>::kName);
          const std::string members = to_text(kind);  // "{...}", never empty: each kind has a member
          out += ',';
          out.append(members, 1, std::string::npos);
        },
        e.change);
  }
  static Json to_value(const records::RenameEvent& e) {
    return std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          Json v = Codec<K>::to_value(kind);
          v["seq"] = e.seq;
          v["type"] = std::string(RecordTraits<K>::kName);
          return v;
        },
        e.change);
  }
};

template <>
struct RecordTraits<records::DrainResult> {
  using R = records::DrainResult;
  static constexpr std::string_view kName = "DrainResult";
  static constexpr auto kFields =
      std::make_tuple(required("new_files", &R::new_files), required("rename_events", &R::rename_events));
};

template <>
struct RecordTraits<records::HeldEventCounts> {
  using R = records::HeldEventCounts;
  static constexpr std::string_view kName = "HeldEventCounts";
  static constexpr auto kFields =
      std::make_tuple(required("newFiles", &R::new_files), required("renameEvents", &R::rename_events));
};

template <>
struct RecordTraits<records::HeldEventsFileRecord> {
  using R = records::HeldEventsFileRecord;
  static constexpr std::string_view kName = "HeldEventsFileRecord";
  static constexpr auto kFields = std::make_tuple(
      required("v", &R::v), required("kind", &R::kind), required("notebookId", &R::notebook_id),
      required("sealedAtMs", &R::sealed_at_ms), required("counts", &R::counts), required("sealed", &R::sealed));
};

}  // namespace quillmar::json
