#pragma once
// The listings of a note folder for the resource panel: the whole tree (deep) or one level
// (shallow), without the note's bookkeeping files and the clutter systems leave behind.
// Nothing is ever answered as an error: what cannot be read is reported in `truncated` and
// at most five `failedPaths`, and the rest is listed. Links are never followed.
// Thread safety: pure functions of the file system; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/resource_records.h"

namespace quillmar::folders {

// "image", "video", "pdf" or "other", by the lower-cased text after the name's last ".".
std::string file_kind_from_name(std::string_view name);

// "n B", then KB and MB with one decimal and GB with two (1536 -> "1.5 KB").
std::string format_size_label(std::uint64_t bytes);

// Whether an entry of this name is left out of the listings.
bool is_hidden_resource_name(std::string_view name);

// The tree below `folder`, every folder's entries after its own subtree was listed.
records::ScanResourcesResult list_resources_deep(const std::string& folder);
// One level; a subfolder carries empty `children` when it holds anything at all.
records::ScanResourcesResult list_resources_shallow(const std::string& folder);

// What the two listing commands answer for `folder`: an empty result when it does not
// exist; when whether it exists cannot be told, `truncated` with the path itself as the
// failed path. Each case that is not a plain listing writes its line to stderr.
enum class ListingDepth { kDeep, kShallow };
records::ScanResourcesResult scan_resources(const std::string& folder, ListingDepth depth);

// A list of paths as a log line shows it: ["a", "b\"c"], with quotes, backslashes and
// control characters escaped.
std::string quoted_path_list(const std::vector<std::string>& paths);

// At most this many distinct failed paths are kept by a listing or scan.
inline constexpr std::size_t kMaxFailedPaths = 5;
// Marks the result incomplete and keeps `path` when fewer than kMaxFailedPaths, none equal,
// are kept.
void record_failed_path(bool& truncated, std::vector<std::string>& failed_paths, const std::string& path);

}  // namespace quillmar::folders
