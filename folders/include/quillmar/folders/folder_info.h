#pragma once
// Facts about folders for the interface's space checks and listing caches.
// Thread safety: any thread.
#include <cstdint>
#include <string>

#include "quillmar/records/result.h"

namespace quillmar::folders {

// The apparent sizes of everything below `folder`: files and links by their own size (a
// link is never followed), each name of a hard-linked file counted. What cannot be listed
// adds 0; it never fails.
std::uint64_t folder_size_bytes(const std::string& folder);

// The last-write time of `path` (links followed) in whole milliseconds since 1970, as
// decimal digits. Errors: the system error text; "second time provided was later than
// self" for a time before 1970.
Result<std::string> folder_mtime_millis_text(const std::string& path);

}  // namespace quillmar::folders
