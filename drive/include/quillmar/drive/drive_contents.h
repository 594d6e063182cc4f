#pragma once
// Changing a file's contents through its handle: writes and size changes. The first change
// gives the handle its own plain copy (in memory up to kMemoryBufferLimit, else an
// encrypted spool); the note folder is never written here. Plain operations on
// DriveFileSystem, usable without any mount.
// Thread safety: each call holds the handle's mutex throughout, taking `files` inside it.
#include <cstdint>
#include <variant>

#include "quillmar/drive/drive_handles.h"

namespace quillmar::drive {

struct DriveWriteResult {
  std::size_t count = 0;
  DriveFileInfo info;
};

// Writes `length` bytes at `offset`, or at the current end when `to_end`. `constrained`
// (paging writes) never changes the size: what lies at or past the end is cut off.
// Fails (kUnsuccessful) after the handle was cleaned up, for an offset whose end passes
// 2^64 - 1, when the copy cannot be made and on a spool error; the buffer is then as before.
std::variant<DriveWriteResult, DriveStatus> drive_write(DriveFileSystem& fs, FileContext& ctx, const std::uint8_t* data,
                                                        std::uint64_t offset, std::uint32_t length, bool to_end,
                                                        bool constrained);

// Sets the size (`allocation_only`: only room is asked for, the size stays). An untouched
// resource can only be emptied: 0 < size < its size fails, a larger size changes nothing.
std::variant<DriveFileInfo, DriveStatus> drive_set_file_size(DriveFileSystem& fs, FileContext& ctx,
                                                             std::uint64_t new_size, bool allocation_only);

// What the handle shows of its file now: its copy's size once it has one, else the entry's.
std::variant<DriveFileInfo, DriveStatus> drive_get_file_info(DriveFileSystem& fs, FileContext& ctx);

}  // namespace quillmar::drive
