/*
 * Saves a rescued note body together with its JSON metadata under rescue/notes in the data folder.
 * Stem, body and metadata are checked before anything is created. Both files share one name, the
 * stem or the stem with a number, and the body is written before the metadata. The caller gets
 * back the body's path and the name used.
 */
#include "quillmar/folders/rescue_notes.h"

#include <algorithm>

#include "new_file.h"
#include "quillmar/folders/index_attr.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"
#include "quillmar/records/text.h"

namespace quillmar::folders {
namespace {

constexpr int kMaxCandidates = 99;
// Rescued bodies are note text: readable by the user only.
constexpr unsigned kRescueFileMode = 0600;

}  // namespace

bool is_rescue_stem(std::string_view stem) {
  // 17 is the 15-character stamp, '_' and one more character, as in "20240131T094500_a"; 116
  // allows a tail of 100.
  if (stem.size() < 17 || stem.size() > 116) return false;
  if (!records::all_ascii_digits(stem.substr(0, 8)) || stem[8] != 'T' ||
      !records::all_ascii_digits(stem.substr(9, 6)) || stem[15] != '_') {
    return false;
  }
  std::string_view tail = stem.substr(16);
  // No dots or separators can pass, so the stem cannot lead out of the folder.
  return std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<records::RescueNoteWriteResult> write_rescue_note(const std::string& data_dir, std::string_view stem,
                                                         bool is_encrypted, std::string_view body,
                                                         std::string_view meta_json) {
  if (!is_rescue_stem(stem)) return Status::Error("rescue_invalid_stem");
  if (body.empty()) return Status::Error("rescue_empty_body");
  auto meta = json::parse(meta_json);
  // Parsed only as a check; the text is stored exactly as it was given.
  if (!meta.ok() || !meta->is_object()) return Status::Error("rescue_invalid_meta");

  const std::string rescue = os::join(data_dir, "rescue");
  const std::string dir = os::join(rescue, "notes");
  if (int err = os::create_dirs_errno(dir, 0700); err != 0) {
    return Status::Error("rescue_mkdir_failed: " + os::error_text(err));
  }
  (void)set_not_content_indexed_attribute(dir);
  (void)set_not_content_indexed_attribute(rescue);

  const std::string ext = is_encrypted ? ".enc" : ".html";
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string name(stem);
    // The first try is the bare stem, the second ends in "-2", the last in "-99".
    if (n > 1) name += "-" + std::to_string(n);
    const std::string body_path = os::join(dir, name + ext);
    const std::string meta_path = os::join(dir, name + ".json");
    // .enc and .html bodies share the .json name, so a free body name alone does not prove the
    // candidate free.
    if (os::exists(meta_path)) continue;
    auto written = create_written_file(body_path, body, kRescueFileMode);
    if (!written.ok()) {
      // A taken body name moves on to the next number; any other failure ends the attempt.
      if (os::is_exists(written.error())) continue;
      return Status::Error("rescue_body_write_failed: " + os::error_text(written.error()));
    }
    auto meta_written = create_written_file(meta_path, meta_json, kRescueFileMode);
    if (!meta_written.ok()) return Status::Error("rescue_meta_write_failed: " + os::error_text(meta_written.error()));
    return records::RescueNoteWriteResult{body_path, name};
  }
  return Status::Error("rescue_name_exhausted");
}

}  // namespace quillmar::folders
