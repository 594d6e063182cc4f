#pragma once
// Work items of the batch file jobs and of the phase-3 migration, read from the `jobs` or
// `items` list argument only (never from text, never written).
//
// Keys are snake_case. No field is defaulted, so the array form needs every element (the
// two optional thumbnail fields of `FileEncryptJob` as null when none). Paths are carried
// as given: where a path must lie (inside a staging folder, say) is the job's check, made
// on the canonical path before any file is touched. `Phase3Item` JSON texts are not
// parsed here. Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/record.h"

namespace quillmar::records {

// A thumbnail is made only when both `thumb_path` and `thumb_max_size` have a value.
struct FileEncryptJob {
  std::string source_path;
  std::string dest_path;
  std::string mime_type;
  std::string original_name;
  std::optional<std::string> thumb_path;
  std::optional<std::uint32_t> thumb_max_size;
};

struct FileRekeyJob {
  std::string source_path;
  std::string dest_path;  // must lie inside the session's staging folder
  std::string mime_type;
  std::string original_name;
};

struct CopyJob {
  std::string source_path;
  std::string dest_path;
};

struct Phase3Item {
  std::string dest_note_folder_path;
  std::string file_ext;
  std::string source_note_path;
  std::string note_content;
  std::string note_meta_json;
  std::string resources_json;
  std::string noteinfo_json;
};

}  // namespace quillmar::records

namespace quillmar::json {

template <>
struct RecordTraits<records::FileEncryptJob> {
  using R = records::FileEncryptJob;
  static constexpr std::string_view kName = "FileEncryptJob";
  static constexpr auto kFields =
      std::make_tuple(required("source_path", &R::source_path), required("dest_path", &R::dest_path),
                      required("mime_type", &R::mime_type), required("original_name", &R::original_name),
                      optional("thumb_path", &R::thumb_path), optional("thumb_max_size", &R::thumb_max_size));
};

template <>
struct RecordTraits<records::FileRekeyJob> {
  using R = records::FileRekeyJob;
  static constexpr std::string_view kName = "FileRekeyJob";
  static constexpr auto kFields =
      std::make_tuple(required("source_path", &R::source_path), required("dest_path", &R::dest_path),
                      required("mime_type", &R::mime_type), required("original_name", &R::original_name));
};

template <>
struct RecordTraits<records::CopyJob> {
  using R = records::CopyJob;
  static constexpr std::string_view kName = "CopyJob";
  static constexpr auto kFields =
      std::make_tuple(required("source_path", &R::source_path), required("dest_path", &R::dest_path));
};

template <>
struct RecordTraits<records::Phase3Item> {
  using R = records::Phase3Item;
  static constexpr std::string_view kName = "Phase3Item";
  static constexpr auto kFields =
      std::make_tuple(required("dest_note_folder_path", &R::dest_note_folder_path), required("file_ext", &R::file_ext),
                      required("source_note_path", &R::source_note_path), required("note_content", &R::note_content),
                      required("note_meta_json", &R::note_meta_json), required("resources_json", &R::resources_json),
                      required("noteinfo_json", &R::noteinfo_json));
};

}  // namespace quillmar::json
