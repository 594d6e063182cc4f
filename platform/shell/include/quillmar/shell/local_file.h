#pragma once
// The local-file address both hosts serve (the desktop's "asset" scheme, the loopback
// host's "/asset/" route): the percent-encoded absolute path of a file, answered only when
// the application allows that file. The file is opened once; the check and the read are
// of what was opened. Thread-safe; the answer reads the file on the calling thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillmar/shell/message_limits.h"
#include "quillmar/shell/scheme.h"

namespace quillmar::shell {

// Whether pages may load this file: the canonical path of the file the address opened, as
// the kernel gives it for the open descriptor (every link resolved).
using LocalFileCheck = std::function<bool(const std::string& canonical)>;

// Larger files are not answered: a page never gets more at once than a message may carry.
inline constexpr std::uint64_t kMaxLocalFileBytes = kMaxMessageBytes;

// The Content-Type of a file by the extension of its name (any case);
// "application/octet-stream" when the extension is not known.
std::string mime_type_for_name(std::string_view name);

// The answer to a request for `encoded_path` ("/home/a/b%20c.png"):
// - 403 "forbidden" when an escape is malformed, the decoded path is not absolute or holds
//   a NUL byte, nothing can be opened there, or `allowed` is empty or refuses the opened
//   file (a malformed address names no file);
// - 404 "not found" when it cannot be read: missing, not a regular file, or larger than
//   kMaxLocalFileBytes;
// - else 200 with its Content-Type and its bytes.
SchemeAnswer answer_local_file(std::string_view encoded_path, const LocalFileCheck& allowed);

}  // namespace quillmar::shell
