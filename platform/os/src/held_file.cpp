/*
 * Pins a file or folder with an O_PATH descriptor and works through that descriptor afterwards, so
 * a rename or a swapped name does not change what is read or listed. Such a descriptor grants no
 * read access, so reading and listing open the object anew through the descriptor's link.
 */
#include "quillmar/platform/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/paths.h"

namespace quillmar::os {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
}  // namespace

SysResult<HeldFile> HeldFile::open(const std::string& path) {
  if (holds_nul(path)) return SysResult<HeldFile>::failure(EINVAL);
  File fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.is_open()) return SysResult<HeldFile>::failure(errno);
  return HeldFile(std::move(fd));
}

Result<std::string> HeldFile::where() const { return descriptor_path(fd_.native()); }

Result<FileStamp> HeldFile::stat() const { return stat_fd(fd_.native()); }

SysResult<File> HeldFile::open_for_reading() const {
  File fd(::open(descriptor_link(fd_.native()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.is_open()) return SysResult<File>::failure(errno);
  return fd;
}

// Returns 0 or an errno value. The sink may already have been given earlier pieces when an error
// comes back, so a caller must be ready to drop them.
int HeldFile::read(std::uint64_t limit, const std::function<void(std::string_view)>& sink) const {
  struct stat st {};
  if (::fstat(fd_.native(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // Refused before the open below, which could block on a FIFO with no writer.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return EFBIG;
  auto in = open_for_reading();
  if (!in.ok()) return in.error();
  std::string piece(kReadPiece, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto n = in->read_at(total, piece.data(), piece.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return 0;
    total += *n;
    // The size check above is only a snapshot. With limit 10, a file of 8 bytes that grows to 12
    // before the read gives total 12 and ends here, before the sink sees that piece.
    if (total > limit) return EFBIG;
    sink(std::string_view(piece.data(), *n));
    // A short read counts as the end, which spares one more call.
    if (*n < piece.size()) return 0;
  }
}

SysResult<std::vector<DirListing::Entry>> HeldFile::entries() const {
  using R = SysResult<std::vector<DirListing::Entry>>;
  struct stat st {};
  if (::fstat(fd_.native(), &st) != 0) return R::failure(errno);
  if (!S_ISDIR(st.st_mode)) return R::failure(ENOTDIR);
  auto listing = DirListing::open(descriptor_link(fd_.native()));
  if (!listing.ok()) return R::failure(listing.error());
  std::vector<DirListing::Entry> out;
  DirListing::Entry e;
  for (;;) {
    const DirListing::Step step = listing->next(e, FollowLinks::kNo);
    if (step == DirListing::Step::kEnd) break;
    // Steps other than an entry or the end are skipped, so the list may come back without them.
    if (step == DirListing::Step::kEntry) out.push_back(e);
  }
  return out;
}

Result<std::string> where_is(const ConfinedDir& dir) { return descriptor_path(dir.native()); }

}  // namespace quillmar::os
