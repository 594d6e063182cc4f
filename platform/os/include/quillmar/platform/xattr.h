#pragma once
// Extended attributes: the Linux stand-in for named streams. The sync-ignore mark is
// "user.com.dropbox.ignored" = "1"; our own streams are "user.quillmar.<name>".
// A volume that refuses user attributes answers Unavailable ("no named streams").
// Links are not followed. Thread-safe.

#include <optional>
#include <string>

#include "quillmar/records/result.h"

namespace quillmar::os {

inline constexpr const char* kDropboxIgnoredAttr = "user.com.dropbox.ignored";
std::string quillmar_attr(const std::string& name);  // "user.quillmar.<name>"

// The value, or none when the attribute is absent.
Result<std::optional<std::string>> get_xattr(const std::string& path, const std::string& name);
Status set_xattr(const std::string& path, const std::string& name, const std::string& value);
// Ok when absent.
Status remove_xattr(const std::string& path, const std::string& name);

}  // namespace quillmar::os
