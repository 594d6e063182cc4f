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

// The status an attribute call that failed with `err` answers: Unavailable for a volume
// that refuses user attributes, else the errno's text ("<strerror> (os error <errno>)").
Status xattr_error(int err);

// Whether the volume holding `path` keeps user attributes, found by reading one: kUnknown
// when the probe fails for another reason (a missing path among them).
enum class NamedStreams { kYes, kNo, kUnknown };
NamedStreams volume_supports_named_streams(const std::string& path);

}  // namespace quillmar::os
