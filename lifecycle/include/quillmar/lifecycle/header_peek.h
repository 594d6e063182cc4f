#pragma once
// The schema version of every notebook directly inside a vault folder, read from the first
// 100 bytes of each plain notes.db without opening a database, taking a lock or a key.
// Thread safety: any thread; reads files only.
#include <string>
#include <vector>

#include "quillmar/records/lifecycle_records.h"

namespace quillmar::lifecycle {

std::vector<records::HeaderVersionEntry> peek_header_versions(const std::string& vault_path);

}  // namespace quillmar::lifecycle
