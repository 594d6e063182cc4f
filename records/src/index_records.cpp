/*
 * Turns a JSON value into one OpLogEntry, with failure in the Result, and a list of entries into
 * JSON.
 */
#include "quillmar/records/index_records.h"

namespace quillmar::records {

Result<OpLogEntry> op_log_entry_from_value(const Json& value) { return json::read_value<OpLogEntry>(value); }

Json op_log_entries_to_value(const std::vector<OpLogEntry>& entries) { return json::to_value(entries); }

}  // namespace quillmar::records
