/*
 * Reads a HeartbeatFile straight from JSON text, but a NotebookRef from a value that is already
 * parsed.
 */
#include "quillmar/records/preserve_records.h"

namespace quillmar::records {

Result<HeartbeatFile> heartbeat_file_from_text(std::string_view text) { return json::read_text<HeartbeatFile>(text); }

Result<NotebookRef> notebook_ref_from_value(const Json& value) { return json::read_value<NotebookRef>(value); }

}  // namespace quillmar::records
