#pragma once
// DirListing: one folder open for reading its entries one by one. Each entry's type, size
// and identity come from fstatat on the listing's own descriptor (next_type takes the
// type from the directory entry itself where it can), so a walk that opens
// subfolders through their parent never resolves a long path again and, unless told to
// follow links, never leaves the tree through one.
// Thread safety: one thread at a time per object; distinct objects are independent.

#include <cstdint>
#include <string>
#include <utility>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

enum class FollowLinks { kNo, kYes };

class DirListing final {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
    bool is_regular = false;
    bool is_link = false;
    std::uint64_t size = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime_nanos = 0;  // set by next() only
  };
  enum class Step {
    kEntry,       // `out` holds the next entry
    kUnreadable,  // an entry could not be read (its name is in `out` when one was delivered)
    kEnd,         // no further entries; after a failed read the listing ends too
  };

  DirListing() = default;
  ~DirListing();
  DirListing(DirListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // Opens the folder `path` (links in it followed); the errno when it is no folder or
  // cannot be opened.
  static SysResult<DirListing> open(const std::string& path);
  // Opens the entry `name` of this folder as a folder. kNo: a link there is refused.
  SysResult<DirListing> open_child(const std::string& name, FollowLinks follow) const;

  // The next entry ("." and ".." are passed over); `follow` decides whether a link entry
  // describes itself or what it points to.
  Step next(Entry& out, FollowLinks follow);
  // The next entry's name and type as next(out, kNo) gives them, without a stat where the
  // file system records the type in the folder itself; size, dev, ino and mtime are left 0. For
  // walks over many files that need nothing else.
  Step next_type(Entry& out);
  // The next name only, nothing stat'ed (kEntry with `name` set, kUnreadable, kEnd), for
  // walks that stat each entry their own way.
  Step next_name(std::string& name);
  // Reads one name without looking at it: true when the folder delivered anything at all
  // (an entry, or a failed read).
  bool has_any_entry();

  // (st_dev, st_ino) of the open folder itself.
  SysResult<std::pair<std::uint64_t, std::uint64_t>> identity() const;

 private:
  explicit DirListing(void* dir) : dir_(dir) {}
  // The next name and the folder's record of its type (DT_UNKNOWN when it keeps none).
  Step read_entry(std::string& name, unsigned char& type);
  void* dir_ = nullptr;
};

}  // namespace quillmar::os
