/*
 * Lists the files and folders below a folder for display, either as a whole tree or as one level.
 * scan_resources adds an existence check and log lines around the same listing that the two plain
 * functions return. list_folder reads an opened folder and passes each visible entry to the
 * callback of the deep or shallow form. A failure does not end the listing: it sets the truncated
 * flag and records a path, next to whatever could be read.
 */
#include "quillmar/folders/resource_listing.h"

#include <array>
#include <cstdio>
#include <iostream>

#include "quillmar/folders/text_case.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/json.h"
#include "quillmar/records/utf8.h"

namespace quillmar::folders {

namespace {

using records::ResourceScanEntry;
using records::ScanResourcesResult;

// Compares exactly, so callers lower the text first where case should not matter.
template <std::size_t N>
bool among(std::string_view text, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (text == n) return true;
  }
  return false;
}

void record_failure(ScanResourcesResult& r, const std::string& path) {
  record_failed_path(r.truncated, r.failed_paths, path);
}

ResourceScanEntry file_entry(const std::string& path, const os::DirListing::Entry& e) {
  return ResourceScanEntry{"file", path, e.name, path, file_kind_from_name(e.name), format_size_label(e.size), {}};
}

ResourceScanEntry folder_entry(const std::string& path, const std::string& name) {
  return ResourceScanEntry{"folder", path, name, path, {}, {}, {}};
}

// Lists one opened folder; `add` classifies each entry that is shown.
template <class Add>
void list_folder(os::DirListing& dir, const std::string& path, ScanResourcesResult& r, Add&& add) {
  os::DirListing::Entry e;
  for (;;) {
    auto step = dir.next(e, os::FollowLinks::kNo);
    if (step == os::DirListing::Step::kEnd) return;
    // An unreadable entry or a name that is not UTF-8 is charged to the folder itself, since there
    // is no usable name to report. Reading goes on with the next entry.
    if (step == os::DirListing::Step::kUnreadable || !records::is_valid_utf8(e.name)) {
      record_failure(r, path);
      continue;
    }
    // Tested before the callback runs, so a hidden folder is never entered either.
    if (is_hidden_resource_name(e.name)) continue;
    add(e, os::join(path, e.name));
  }
}

void list_deep(os::DirListing& dir, const std::string& path, ScanResourcesResult& r) {
  list_folder(dir, path, r, [&](const os::DirListing::Entry& e, const std::string& child) {
    // Leaving links out keeps the recursion inside the tree and free of link cycles.
    if (e.is_link) return;
    if (!e.is_dir) {
      r.entries.push_back(file_entry(child, e));
      return;
    }
    // The subfolder gets a result of its own: its entries become this folder's children, while its
    // failures are passed up.
    ScanResourcesResult sub;
    auto opened = dir.open_child(e.name, os::FollowLinks::kNo);
    if (opened.ok()) {
      list_deep(*opened, child, sub);
    } else {
      record_failure(sub, child);
    }
    for (auto& p : sub.failed_paths) {
      // The cap applies again on merging, as each subtree may bring a full list of its own.
      if (r.failed_paths.size() < kMaxFailedPaths) r.failed_paths.push_back(std::move(p));
    }
    r.truncated = r.truncated || sub.truncated;
    ResourceScanEntry folder = folder_entry(child, e.name);
    // Set even when empty, so a folder that could not be opened is still listed, with no children.
    folder.children = std::move(sub.entries);
    r.entries.push_back(std::move(folder));
  });
}

void list_shallow(os::DirListing& dir, const std::string& path, ScanResourcesResult& r) {
  list_folder(dir, path, r, [&](const os::DirListing::Entry& e, const std::string& child) {
    if (!e.is_dir) {
      r.entries.push_back(file_entry(child, e));
      return;
    }
    ResourceScanEntry folder = folder_entry(child, e.name);
    // Opened only to learn whether it holds anything; its entries are not listed.
    auto opened = dir.open_child(e.name, os::FollowLinks::kNo);
    if (!opened.ok()) {
      if (r.failed_paths.size() < kMaxFailedPaths) r.failed_paths.push_back(child);
      r.truncated = true;
    } else if (opened->has_any_entry()) {
      // A present but empty list says that the folder has content. For an empty or unreadable
      // folder the children stay unset.
      folder.children.emplace();
    }
    r.entries.push_back(std::move(folder));
  });
}

ScanResourcesResult list_resources(const std::string& folder, ListingDepth depth) {
  ScanResourcesResult r;
  auto dir = os::DirListing::open(folder);
  if (!dir.ok()) {
    record_failure(r, folder);
    return r;
  }
  if (depth == ListingDepth::kDeep) {
    list_deep(*dir, folder, r);
  } else {
    list_shallow(*dir, folder, r);
  }
  return r;
}

}  // namespace

std::string file_kind_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kImage = {"png", "jpg", "jpeg", "gif",  "webp", "svg",
                                                              "bmp", "ico", "heic", "heif", "avif"};
  static constexpr std::array<std::string_view, 7> kVideo = {"mp4", "mov", "avi", "mkv", "m4v", "webm", "mjpeg"};
  std::string lower = unicode_lower(name);
  auto dot = lower.rfind('.');
  // Without a dot the whole name serves as the extension, so a file called "png" is an image.
  // "Photo.JPG" gives "jpg".
  std::string_view ext = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  if (among(ext, kImage)) return "image";
  if (among(ext, kVideo)) return "video";
  if (ext == "pdf") return "pdf";
  return "other";
}

// The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048575 gives
// "1024.0 KB" rather than "1.0 MB".
std::string format_size_label(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  char buf[64];
  double n = static_cast<double>(bytes);
  if (bytes < kMiB) {
    std::snprintf(buf, sizeof buf, "%.1f KB", n / static_cast<double>(kKiB));
  } else if (bytes < kGiB) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / static_cast<double>(kMiB));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / static_cast<double>(kGiB));
  }
  return buf;
}

bool is_hidden_resource_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kExact = {".noteinfo", "._data", "._history", ".content_cache",
                                                             ".content_cache.enc"};
  static constexpr std::array<std::string_view, 4> kAnyCase = {".trash", "desktop.ini", "thumbs.db", ".ds_store"};
  // These names and the two endings match only as written, while the last group ignores case:
  // "Thumbs.db" is hidden, "x.TMP" is shown.
  if (among(name, kExact)) return true;
  if (name.ends_with(".note") || name.ends_with(".tmp")) return true;
  return among(std::string_view(unicode_lower(name)), kAnyCase);
}

records::ScanResourcesResult list_resources_deep(const std::string& folder) {
  return list_resources(folder, ListingDepth::kDeep);
}

records::ScanResourcesResult list_resources_shallow(const std::string& folder) {
  return list_resources(folder, ListingDepth::kShallow);
}

records::ScanResourcesResult scan_resources(const std::string& folder, ListingDepth depth) {
  const char* tag = depth == ListingDepth::kDeep ? "[scan_resources_deep]" : "[scan_resources_shallow]";
  auto st = os::stat_path(folder);
  if (!st.ok()) {
    // A missing folder is an empty, complete result. Any other stat failure is reported as
    // truncated with the folder as the failed path.
    if (st.status().IsNotFound()) return {};
    std::cerr << tag << " try_exists failed: " << folder << '\n';
    return ScanResourcesResult{{}, true, {folder}};
  }
  ScanResourcesResult r = list_resources(folder, depth);
  if (r.truncated) std::cerr << tag << " truncated: failed_paths=" << quoted_path_list(r.failed_paths) << '\n';
  return r;
}

std::string quoted_path_list(const std::vector<std::string>& paths) {
  // The JSON string form escapes exactly what the log line needs escaped.
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::dump(Json(paths[i]));
  }
  return out + "]";
}

void record_failed_path(bool& truncated, std::vector<std::string>& failed_paths, const std::string& path) {
  // Set before the early returns, so the flag is raised even when the path is a duplicate or the
  // list is full.
  truncated = true;
  if (failed_paths.size() >= kMaxFailedPaths) return;
  for (const auto& p : failed_paths) {
    if (p == path) return;
  }
  failed_paths.push_back(path);
}

}  // namespace quillmar::folders
