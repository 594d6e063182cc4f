/*
 * Answers two questions about a path: the summed size of the files below a folder, and a
 * modification time as decimal milliseconds.
 */
#include "quillmar/folders/folder_info.h"

#include <algorithm>

#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/file_time.h"

namespace quillmar::folders {

namespace {

// Entries that cannot be read and subfolders that cannot be opened add nothing, so the total may
// be too low but the call never fails.
std::uint64_t listing_size(os::DirListing& dir) {
  std::uint64_t total = 0;
  os::DirListing::Entry e;
  for (;;) {
    auto step = dir.next(e, os::FollowLinks::kNo);
    if (step == os::DirListing::Step::kEnd) return total;
    if (step != os::DirListing::Step::kEntry) continue;
    if (!e.is_dir) {
      total += e.size;
    } else if (auto sub = dir.open_child(e.name, os::FollowLinks::kNo); sub.ok()) {
      total += listing_size(*sub);
    }
  }
}

}  // namespace

std::uint64_t folder_size_bytes(const std::string& folder) {
  auto dir = os::DirListing::open(folder);
  return dir.ok() ? listing_size(*dir) : 0;
}

Result<std::string> folder_mtime_millis_text(const std::string& path) {
  auto t = os::modification_time(path);
  if (!t.ok()) return Status::Error(os::error_text(t.error()));
  if (t->seconds < 0) return Status::Error("second time provided was later than self");
  // The product can exceed 64 bits, and std::to_string takes no 128-bit value, hence the digit
  // loop. 12 s and 345678901 ns give 12345; the do-while makes zero "0".
  unsigned __int128 ms =
      static_cast<unsigned __int128>(t->seconds) * 1000 + static_cast<unsigned>(t->nanoseconds / 1000000);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  } while (ms != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace quillmar::folders
