/*
 * Turns a device and inode pair, taken from a stamp, a path or an open descriptor, into one
 * FileIdentity form, so all three routes agree on the same file.
 */
#include "quillmar/platform/file_identity.h"

#include <sys/stat.h>

#include "quillmar/platform/files.h"

namespace quillmar::os {
namespace {
FileIdentity identity_from(std::uint64_t dev, std::uint64_t ino) {
  FileIdentity id;
  id.volume_serial = dev;
  // Lowest byte first: inode 0x0102 gives file_id[0] = 2 and file_id[1] = 1.
  for (int i = 0; i < 8; ++i) id.file_id[i] = static_cast<std::uint8_t>(ino >> (8 * i));
  return id;
}
}  // namespace

FileIdentity file_identity_of(const FileStamp& stamp) { return identity_from(stamp.dev, stamp.ino); }

std::optional<FileIdentity> file_identity(const std::string& path) {
  auto st = stat_path(path);
  if (!st.ok()) return std::nullopt;
  return file_identity_of(*st);
}

std::optional<FileIdentity> file_identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_from(st.st_dev, st.st_ino);
}

}  // namespace quillmar::os
