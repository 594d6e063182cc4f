/*
 * Carries out single moves and marker writes for the layout code, reporting low-level failures as
 * errno values that the outer functions turn into a Status or a skipped file.
 */
#include "layout_support.h"

#include <fmt/core.h>

#include <cerrno>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/records/utf8.h"

namespace quillmar::batch {
namespace {

int write_marker_errno(const std::string& path, std::string_view content) {
  if (int err = os::fault_errno("layout.marker"); err != 0) return err;
  auto file = os::File::open_or_create(path, os::File::Access::kWrite, 0644);
  if (!file.ok()) return file.error();
  // Without this, a shorter text written over an older marker would keep its tail: "ab" over
  // "12345" would read "ab345".
  if (int err = file->truncate(0); err != 0) return err;
  if (int err = file->write_at(0, content.data(), content.size()); err != 0) return err;
  // Success is reported only after the sync, so a failed flush counts as a failed marker write.
  return file->sync();
}

}  // namespace

std::string shown(std::string_view path) { return records::to_valid_utf8(path); }

int move_no_replace(const std::string& from, const std::string& to) {
  if (int err = os::fault_errno("layout.rename"); err != 0) return err;
  return os::rename_noreplace_errno(from, to);
}

Status write_marker(const std::string& path, std::string_view content) {
  if (int err = write_marker_errno(path, content); err != 0)
    return Status::Error("flagファイル書き込み失敗: " + os::error_text(err));
  return Status::Ok();
}

bool move_or_skip(const std::string& tag, const std::string& source, const std::string& target) {
  // The look beforehand only spares a rename; a target that appears after it still yields EEXIST
  // from the move, and both end in the collision message.
  int err = os::exists(target) ? EEXIST : move_no_replace(source, target);
  if (err == EEXIST) {
    fmt::print(stderr, "[{}] skip collision: {}\n", tag, shown(target));
  } else if (err != 0) {
    fmt::print(stderr, "[{}] rename失敗 {} -> {}: {} — スキップ\n", tag, shown(source), shown(target),
               os::error_text(err));
  }
  // False covers collision and failure alike, with the source left unmoved.
  return err == 0;
}

}  // namespace quillmar::batch
