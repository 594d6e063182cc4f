#pragma once
// What the layout moves share: paths shown in log lines, the move that never replaces a
// file and the marker write, each with its fault point.
#include <string>
#include <string_view>

#include "quillmar/platform/dir_listing.h"
#include "quillmar/records/result.h"
#include "quillmar/records/utf8.h"

namespace quillmar::batch {

// The path as text for a log line, with what is not valid UTF-8 replaced.
std::string shown(std::string_view path);
// rename without replacing: 0, or the errno (EEXIST when `to` is taken). Fault point
// "layout.rename".
int move_no_replace(const std::string& from, const std::string& to);
// Creates or truncates the marker `path` with `content`, synced; "flagファイル書き込み失敗: "
// and the system's text on failure. Fault point "layout.marker".
Status write_marker(const std::string& path, std::string_view content);

// Moves `source` to `target` unless something is there; a collision or a failed rename is
// logged as "[<tag>] skip collision: {}" or "[<tag>] rename失敗 {} -> {}: {} — スキップ" and
// the file stays. True when it moved.
bool move_or_skip(const std::string& tag, const std::string& source, const std::string& target);

// Calls `fn` for each entry of `dir` that could be read and whose name is valid text
// (`any_name`: every name). Links describe themselves, so none is taken for a folder or a
// file and no walk leaves the tree through one. False (with the errno in `err`) when the
// folder cannot be listed.
template <class Fn>
bool for_each_entry(const std::string& dir, Fn&& fn, int* err = nullptr, bool any_name = false) {
  auto listing = os::DirListing::open(dir);
  if (!listing.ok()) {
    if (err) *err = listing.error();
    return false;
  }
  os::DirListing::Entry e;
  for (;;) {
    const auto step = listing->next(e, os::FollowLinks::kNo);
    if (step == os::DirListing::Step::kEnd) return true;
    if (step == os::DirListing::Step::kEntry && (any_name || records::is_valid_utf8(e.name))) fn(e);
  }
}

}  // namespace quillmar::batch
