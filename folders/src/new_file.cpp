/*
 * Writes a file under a name that must still be free, syncs it and returns it open, so the caller
 * can go on with the same handle.
 */
#include "new_file.h"

#include "quillmar/platform/files.h"

namespace quillmar::folders {

os::SysResult<os::File> create_written_file(const std::string& path, std::string_view data, unsigned mode) {
  auto file = os::File::create_new(path, os::File::Access::kWrite, mode);
  if (!file.ok()) return file;
  int err = file->write_at(0, data.data(), data.size());
  if (err == 0) err = file->sync();
  if (err != 0) {
    file->close();
    (void)os::unlink_errno(path);
    return os::SysResult<os::File>::failure(err);
  }
  return file;
}

}  // namespace quillmar::folders
