/*
 * Reads an entry's kind, modification time and, where known, birth time with one statx call.
 */
#include "quillmar/platform/entry_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillmar::os {

SysResult<EntryStat> stat_entry(const std::string& path, FollowLinks follow) {
  if (path.find('\0') != std::string::npos) return SysResult<EntryStat>::failure(EINVAL);
  struct statx sx {};
  int flags = AT_STATX_SYNC_AS_STAT | (follow == FollowLinks::kNo ? AT_SYMLINK_NOFOLLOW : 0);
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MTIME | STATX_BTIME, &sx) != 0) {
    return SysResult<EntryStat>::failure(errno);
  }
  EntryStat out;
  out.is_dir = S_ISDIR(sx.stx_mode);
  out.is_regular = S_ISREG(sx.stx_mode);
  out.is_link = S_ISLNK(sx.stx_mode);
  out.modified = FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  // Some file systems keep no birth time. The returned mask tells whether the field was filled;
  // otherwise birth keeps its default.
  if ((sx.stx_mask & STATX_BTIME) != 0) out.birth = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return out;
}

}  // namespace quillmar::os
