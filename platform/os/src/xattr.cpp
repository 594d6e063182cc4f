/*
 * Reads, writes and removes extended attributes by path, acting on a symbolic link itself rather
 * than its target, and turns errno into a Status. An absent attribute is no error: reading it
 * gives an empty optional and removing it succeeds. The volume probe is built on the read and
 * judges support by the status code.
 */
#include "quillmar/platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"

namespace quillmar::os {
Status xattr_error(int err) {
  if (err == ENOTSUP) return Status::Unavailable("no named streams on this volume");
  return status_from_errno(err);
}

std::string quillmar_attr(const std::string& name) { return "user.quillmar." + name; }

Result<std::optional<std::string>> get_xattr(const std::string& path, const std::string& name) {
  if (holds_nul(path)) return xattr_error(EINVAL);
  // The first call asks the size and the second reads the value, so a writer can enlarge it in
  // between; four attempts bound the loop before ERANGE is reported.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA) return std::optional<std::string>();
      return xattr_error(errno);
    }
    std::string v(static_cast<std::size_t>(n), '\0');
    ssize_t m = ::lgetxattr(path.c_str(), name.c_str(), v.data(), v.size());
    if (m >= 0) {
      v.resize(static_cast<std::size_t>(m));
      return std::optional<std::string>(std::move(v));
    }
    if (errno != ERANGE) return xattr_error(errno);  // grew in between: read again
  }
  return xattr_error(ERANGE);
}

Status set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (holds_nul(path)) return xattr_error(EINVAL);
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return xattr_error(errno);
  return Status::Ok();
}

Status remove_xattr(const std::string& path, const std::string& name) {
  if (holds_nul(path)) return xattr_error(EINVAL);
  if (::lremovexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) return xattr_error(errno);
  return Status::Ok();
}

NamedStreams volume_supports_named_streams(const std::string& path) {
  auto probe = get_xattr(path, quillmar_attr("probe"));
  // A volume that lacks the probe attribute still counts as yes, because ENODATA comes back as an
  // ok, empty result.
  if (probe.ok()) return NamedStreams::kYes;
  if (probe.status().code() == StatusCode::kUnavailable) return NamedStreams::kNo;
  return NamedStreams::kUnknown;
}

}  // namespace quillmar::os
