#pragma once
// Rescue copies of notes that could not be saved into their notebook, kept in
// <data dir>/rescue/notes as a body file (<stem>.html, or <stem>.enc for an encrypted
// notebook) and a <stem>.json of metadata. Nothing is ever replaced: a taken stem is
// numbered <stem>-2 ... <stem>-99.
// Thread safety: blocking file calls; any thread.
#include <string>
#include <string_view>

#include "quillmar/records/resource_records.h"
#include "quillmar/records/result.h"

namespace quillmar::folders {

// 8 digits, "T", 6 digits, "_", then 1 to 100 of [A-Za-z0-9_-].
bool is_rescue_stem(std::string_view stem);

// Checks stem, body and meta before any folder is made. Errors: "rescue_invalid_stem",
// "rescue_empty_body", "rescue_invalid_meta" (not one JSON object),
// "rescue_mkdir_failed: ", "rescue_body_write_failed: ", "rescue_meta_write_failed: "
// (with the system text; a body written before a failed meta stays), "rescue_name_exhausted".
Result<records::RescueNoteWriteResult> write_rescue_note(const std::string& data_dir, std::string_view stem,
                                                         bool is_encrypted, std::string_view body,
                                                         std::string_view meta_json);

}  // namespace quillmar::folders
