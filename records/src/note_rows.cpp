/*
 * Checks note column names against kKnownNoteColumns by exact match and collects the unknown ones
 * in input order, with repeats kept.
 */
#include "quillmar/records/note_rows.h"

#include <algorithm>

namespace quillmar::records {

bool is_known_note_column(std::string_view name) {
  return std::find(kKnownNoteColumns.begin(), kKnownNoteColumns.end(), name) != kKnownNoteColumns.end();
}

std::vector<std::string> unknown_note_columns(const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (!is_known_note_column(c)) out.push_back(c);
  }
  return out;
}

}  // namespace quillmar::records
