#pragma once
// The identity of a file on its volume: the volume serial is st_dev; the 16-byte file id
// holds st_ino as 8 little-endian bytes followed by 8 zero bytes. Two identities are equal
// when every byte is; an unknown identity (none) equals nothing. This is the one place
// that turns a stat into an identity. Thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::os {

struct FileStamp;

struct FileIdentity {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity_of(const FileStamp& stamp);
// Identity of an existing path (links followed); none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);
// Identity of an open descriptor (fstat); none when the query fails.
std::optional<FileIdentity> file_identity_of_fd(int fd);

}  // namespace quillmar::os
