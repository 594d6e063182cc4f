#pragma once
// Write-only answers of the folder-scan, note-file batch-read and resource-inspection
// commands.
//
// snake_case keys, except `failedPaths` in the two scan results. Every key is written
// (null for none) except the `type`, `size` and `children` of a `ResourceScanEntry`, which
// are left out when absent, so a file entry has no `children` and a folder entry neither
// `type` nor `size`. `ResourceV2Header` is a tagged enumeration written with `kind` first.
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/records/record.h"

namespace quillmar::records {

struct DataDirFileEntry {
  std::string path;  // solidus separators
  std::uint64_t size = 0;
};

struct ScanDataDirDeepResult {
  std::vector<DataDirFileEntry> files;
  bool truncated = false;
  std::vector<std::string> failed_paths;  // each once, at most five
};

struct ResourceScanEntry {
  std::string kind;  // "file" or "folder"
  std::string id;    // same text as `path`
  std::string name;
  std::string path;
  std::optional<std::string> type;                         // files: "image", "video", "pdf", "other"
  std::optional<std::string> size;                         // files: display text such as "1.5 KB"
  std::optional<std::vector<ResourceScanEntry>> children;  // folders only
};

struct ScanResourcesResult {
  std::vector<ResourceScanEntry> entries;
  bool truncated = false;
  std::vector<std::string> failed_paths;
};

struct FolderStructureEntry {
  std::string absolute_path;
  std::string relative_path;  // solidus separators
  bool is_dir = false;
};

struct RescueNoteWriteResult {
  std::string path;
  std::string stem;
};

struct NoteCacheReadResult {
  std::string cache_path;
  std::optional<std::string> content;
  std::optional<std::string> error;
};

struct PlainNoteReadResult {
  std::string note_path;
  std::optional<std::string> content;
  std::optional<std::string> error;
};

struct EncryptedNoteReadResult {
  std::string note_path;
  std::optional<std::string> plaintext;
  std::optional<std::string> error;
};

// The header of a resource file: the chunk format (tag "v2v3"), a legacy blob, or neither.
struct ResourceHeaderV2V3 {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};
struct ResourceHeaderLegacy {};
struct ResourceHeaderInvalid {};
using ResourceV2Header = std::variant<ResourceHeaderV2V3, ResourceHeaderLegacy, ResourceHeaderInvalid>;

struct MirrorDecryptResult {
  std::string status;  // "ok", "corrupt", "key_unavailable"
  std::optional<std::string> plaintext;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::DataDirFileEntry> {
  using R = records::DataDirFileEntry;
  static constexpr std::string_view kName = "DataDirFileEntry";
  static constexpr auto kFields = std::make_tuple(required("path", &R::path), required("size", &R::size));
};

template <>
struct RecordTraits<records::ScanDataDirDeepResult> {
  using R = records::ScanDataDirDeepResult;
  static constexpr std::string_view kName = "ScanDataDirDeepResult";
  static constexpr auto kFields = std::make_tuple(required("files", &R::files), required("truncated", &R::truncated),
                                                  required("failedPaths", &R::failed_paths));
};

template <>
struct RecordTraits<records::ResourceScanEntry> {
  using R = records::ResourceScanEntry;
  static constexpr std::string_view kName = "ResourceScanEntry";
  static constexpr auto kFields = std::make_tuple(
      required("kind", &R::kind), required("id", &R::id), required("name", &R::name), required("path", &R::path),
      omitted_if_none("type", &R::type), omitted_if_none("size", &R::size), omitted_if_none("children", &R::children));
};

template <>
struct RecordTraits<records::ScanResourcesResult> {
  using R = records::ScanResourcesResult;
  static constexpr std::string_view kName = "ScanResourcesResult";
  static constexpr auto kFields =
      std::make_tuple(required("entries", &R::entries), required("truncated", &R::truncated),
                      required("failedPaths", &R::failed_paths));
};

template <>
struct RecordTraits<records::FolderStructureEntry> {
  using R = records::FolderStructureEntry;
  static constexpr std::string_view kName = "FolderStructureEntry";
  static constexpr auto kFields =
      std::make_tuple(required("absolute_path", &R::absolute_path), required("relative_path", &R::relative_path),
                      required("is_dir", &R::is_dir));
};

template <>
struct RecordTraits<records::RescueNoteWriteResult> {
  using R = records::RescueNoteWriteResult;
  static constexpr std::string_view kName = "RescueNoteWriteResult";
  static constexpr auto kFields = std::make_tuple(required("path", &R::path), required("stem", &R::stem));
};

template <>
struct RecordTraits<records::NoteCacheReadResult> {
  using R = records::NoteCacheReadResult;
  static constexpr std::string_view kName = "NoteCacheReadResult";
  static constexpr auto kFields = std::make_tuple(required("cache_path", &R::cache_path),
                                                  optional("content", &R::content), optional("error", &R::error));
};

template <>
struct RecordTraits<records::PlainNoteReadResult> {
  using R = records::PlainNoteReadResult;
  static constexpr std::string_view kName = "PlainNoteReadResult";
  static constexpr auto kFields = std::make_tuple(required("note_path", &R::note_path),
                                                  optional("content", &R::content), optional("error", &R::error));
};

template <>
struct RecordTraits<records::EncryptedNoteReadResult> {
  using R = records::EncryptedNoteReadResult;
  static constexpr std::string_view kName = "EncryptedNoteReadResult";
  static constexpr auto kFields = std::make_tuple(required("note_path", &R::note_path),
                                                  optional("plaintext", &R::plaintext), optional("error", &R::error));
};

template <>
struct RecordTraits<records::MirrorDecryptResult> {
  using R = records::MirrorDecryptResult;
  static constexpr std::string_view kName = "MirrorDecryptResult";
  static constexpr auto kFields = std::make_tuple(required("status", &R::status), optional("plaintext", &R::plaintext));
};

// Written with the tag first: {"kind":"v2v3","name":..,"mime":..,"size":..},
// {"kind":"legacy"} or {"kind":"invalid"}.
template <>
struct Codec<records::ResourceV2Header> {
  static void write(std::string& out, const records::ResourceV2Header& h) {
    if (const auto* d = std::get_if<records::ResourceHeaderV2V3>(&h)) {
      out += "{\"kind\":\"v2v3\",\"name\":";
      write_string(out, d->name);
      out += ",\"mime\":";
      write_string(out, d->mime);
      out += ",\"size\":";
      out += std::to_string(d->size);
      out += '}';
    } else if (std::holds_alternative<records::ResourceHeaderLegacy>(h)) {
      out += "{\"kind\":\"legacy\"}";
    } else {
      out += "{\"kind\":\"invalid\"}";
    }
  }
};

}  // namespace quillmar::json
