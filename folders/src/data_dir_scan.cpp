/*
 * Lists the files below a notebook's data folder with their sizes, after checking as text that the
 * folder is the notebook or lies under it. One recursive walk fills a single result. What cannot
 * be read or lies too deep is recorded there as a failed path, and the walk goes on with the next
 * entry.
 */
#include "quillmar/folders/data_dir_scan.h"

#include <iostream>
#include <string_view>

#include "quillmar/folders/resource_listing.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::folders {

namespace {

using records::ScanDataDirDeepResult;

// The data folder is level 1 and its subfolders level 2, so folders are opened down to level 6.
// One at level 7 is recorded as a failed path instead of being opened.
constexpr int kDepthNotListed = 7;

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

void record_failed_path(ScanDataDirDeepResult& r, const std::string& text) {
  folders::record_failed_path(r.truncated, r.failed_paths, text);
}

void walk_listing(os::DirListing& dir, const std::string& path, int depth, ScanDataDirDeepResult& r) {
  const std::string display = records::to_valid_utf8(path);
  os::DirListing::Entry e;
  for (;;) {
    auto step = dir.next(e, os::FollowLinks::kNo);
    if (step == os::DirListing::Step::kEnd) return;
    // The entry has no usable name here, so the folder being listed is recorded in its place.
    if (step == os::DirListing::Step::kUnreadable) {
      record_failed_path(r, display);
      continue;
    }
    if (e.is_link) continue;
    std::string child = os::join(path, e.name);
    if (!e.is_dir) {
      r.files.push_back({records::to_valid_utf8(child), e.size});
      continue;
    }
    if (depth + 1 == kDepthNotListed) {
      record_failed_path(r, records::to_valid_utf8(child));
      continue;
    }
    auto sub = dir.open_child(e.name, os::FollowLinks::kNo);
    if (!sub.ok()) {
      record_failed_path(r, records::to_valid_utf8(child));
      continue;
    }
    walk_listing(*sub, child, depth + 1, r);
  }
}

}  // namespace

Result<ScanDataDirDeepResult> scan_data_dir_deep(const std::string& data_dir, const std::string& notebook) {
  if (data_dir.find("..") != std::string::npos) return Status::Error("不正なパスです（相対参照を含みます）");
  std::string_view data_key = without_trailing_slashes(data_dir), notebook_key = without_trailing_slashes(notebook);
  if (data_key.empty() || notebook_key.empty()) return Status::Error("パスが空です");
  // The added "/" makes the prefix end at a whole component: with the notebook "/v/Work/",
  // "/v/Work/data" passes and "/v/Work2" is refused.
  if (data_key != notebook_key && !data_key.starts_with(std::string(notebook_key) + "/")) {
    return Status::Error("対象パスがノートブック配下ではありません");
  }
  ScanDataDirDeepResult r;
  // A path whose stat fails returns the result untouched, while one that has a stat but cannot be
  // opened is recorded as failed below.
  if (!os::stat_path(data_dir).ok()) return r;
  auto dir = os::DirListing::open(data_dir);
  if (dir.ok()) {
    walk_listing(*dir, data_dir, 1, r);
  } else {
    record_failed_path(r, records::to_valid_utf8(data_dir));
  }
  if (r.truncated)
    std::cerr << "[scan_data_dir_deep] truncated: failed_paths=" << quoted_path_list(r.failed_paths) << '\n';
  return r;
}

}  // namespace quillmar::folders
