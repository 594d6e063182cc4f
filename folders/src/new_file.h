#pragma once
// A file created new, written whole and fsynced, for the writers that must never replace
// anything. When the write or the sync fails the new file is removed again; when the name
// is taken (EEXIST) nothing is touched. Thread safety: any thread.
#include <string>
#include <string_view>

#include "quillmar/platform/file_handle.h"

namespace quillmar::folders {

os::SysResult<os::File> create_written_file(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quillmar::folders
