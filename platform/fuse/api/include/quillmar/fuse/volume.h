#pragma once
// The interface between a served file system and the FUSE adapter: what the adapter asks
// of the file system (`Volume`) and how a program mounts one (`Mounter`, `MountedVolume`).
// Paths handed to a Volume begin at the root "\" and join names with "\" ("\docs\a.txt").
// A backslash inside a Linux name is handed over as U+F05C, and a listed name holding
// U+F05C is shown with a backslash there; a Linux name holding U+F05C itself is refused.
// Thread safety: a Volume is called from several FUSE threads and the tick thread at once;
// it guards its own state. A Mounter may be used from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::fuse {

// U+F05C in UTF-8: a backslash that is part of a name.
inline constexpr std::string_view kNameBackslash = "\xEF\x81\x9C";
// U+F02F in UTF-8: a slash that is part of a name. Linux has no form for it, so the name is
// shown and looked up with this character as it is.
inline constexpr std::string_view kNameSlash = "\xEF\x80\xAF";

struct NodeInfo {
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970-01-01 UTC
  std::int64_t created_ns = 0;
};

struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct DirItem {
  std::string name;
  NodeInfo info;
};

// The stored file behind an open file, as the open found it. Two opens of a node with equal
// stamps read the same bytes, so pages the kernel cached for the first may serve the second.
struct ContentStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ContentStamp&) const = default;
};

// What the kernel must forget: a name (`kEntry`: added, removed, renamed) or the data and
// attributes of a node (`kInode`: modified).
struct Invalidation {
  enum class Kind { kEntry, kInode };
  std::string path;
  Kind kind = Kind::kEntry;
};

// A file opened through a Volume; the adapter owns it from open to release.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Up to `length` bytes at `offset` into `buf`: the count (0 at or past the end), or an errno.
  virtual std::variant<std::size_t, int> read(char* buf, std::size_t length, std::uint64_t offset) = 0;
  // Writes `length` bytes at `offset`, or at the handle's own end when `append`; a
  // `constrained` write (paging) never grows the file. The count written, or an errno.
  virtual std::variant<std::size_t, int> write(const char* data, std::size_t length, std::uint64_t offset, bool append,
                                               bool constrained) = 0;
  // Sets the size, or with `allocation_only` asks only for room: the node as this handle
  // now sees it, or an errno.
  virtual std::variant<NodeInfo, int> set_size(std::uint64_t size, bool allocation_only) = 0;
  // The node as this handle sees it (its own contents once it changed them), or an errno.
  virtual std::variant<NodeInfo, int> info() = 0;
  // Empties the contents (an open with O_TRUNC): 0 or an errno.
  virtual int overwrite() = 0;
  // The stored file this handle reads, or none when it has none or it is not known; then
  // the kernel's cached pages of the node are dropped at open.
  virtual std::optional<ContentStamp> content_stamp() = 0;
  // Keeps the changes made so far as release() would, while the handle stays open: a close
  // of one of its descriptors, so that a crash after the close loses nothing. Whether they
  // are kept; when not, release() still keeps (or rescues) them.
  virtual bool flush() = 0;
  // Whether the handle holds changes that release() will keep.
  virtual bool has_changes() = 0;
  // The end of the open file description: its changes are kept (or rescued). Once, just
  // before the file is destroyed.
  virtual void release() = 0;
};

class Volume {
 public:
  virtual ~Volume() = default;
  // The node at `path`, or none when nothing is there.
  virtual std::optional<NodeInfo> stat(const std::string& path) = 0;
  // The items of the folder at `path`, or none when it is no folder.
  virtual std::optional<std::vector<DirItem>> list(const std::string& path) = 0;
  // The file at `path` opened, or an errno; `write_access` for O_WRONLY and O_RDWR.
  virtual std::variant<std::unique_ptr<OpenFile>, int> open(const std::string& path, bool write_access) = 0;
  // A new file at `path`, opened for writing; or an errno.
  virtual std::variant<std::unique_ptr<OpenFile>, int> create(const std::string& path) = 0;
  // A new folder at `path`: the node, or an errno.
  virtual std::variant<NodeInfo, int> make_folder(const std::string& path) = 0;
  // Renames or moves `from` to `to`; an existing target is replaced only when `replace`.
  // 0 or an errno.
  virtual int rename(const std::string& from, const std::string& to, bool replace) = 0;
  // Deletes the file (`directory` false) or the empty folder at `path`: 0 or an errno.
  virtual int remove(const std::string& path, bool directory) = 0;
  // The size of the volume and its free bytes.
  virtual VolumeSpace space() = 0;
  // A text that is the same for every path naming the same node.
  virtual std::string node_key(const std::string& path) = 0;
  // What changed since the last call; asked once per tick, from the tick thread only.
  virtual std::vector<Invalidation> take_invalidations() = 0;
};

// Why a mount failed; `detail` is the system's text (or the library's) for it.
struct MountFailure {
  enum class Kind {
    kDeviceUnavailable,  // /dev/fuse cannot be opened
    kSessionFailed,      // the FUSE session could not be made
    kMountFailed,        // the kernel refused the mount, or the session ended before it began
  };
  Kind kind = Kind::kMountFailed;
  std::string detail;
};

// A mounted volume. unmount() stops the ticks, unmounts and waits for every FUSE thread;
// it runs once (later calls and the destructor do nothing more) and never on a FUSE thread.
class MountedVolume {
 public:
  virtual ~MountedVolume() = default;
  virtual void unmount() = 0;
};

class Mounter {
 public:
  virtual ~Mounter() = default;
  // Mounts `volume` on the existing empty folder `dir` and returns once the kernel has
  // started the session; on failure nothing is left mounted or running.
  virtual std::variant<std::unique_ptr<MountedVolume>, MountFailure> mount(const std::string& dir,
                                                                           std::shared_ptr<Volume> volume) = 0;
};

}  // namespace quillmar::fuse
