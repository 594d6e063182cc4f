#pragma once
// The structure of a folder the user picked for import: every file below it (links to
// files and folders followed) and every folder that holds no file anywhere below it, with
// paths relative to the folder that holds the picked one.
// Thread safety: any thread; the counter may be read while a walk runs.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/records/resource_records.h"

namespace quillmar::folders {

// The entries of the walk of `picked`: for each folder its files in listing order, then
// each subfolder's entries followed by the subfolder itself when no file lies below it.
// A folder already walked (the same st_dev and st_ino, as a link back up the tree gives)
// is not entered again and not listed. An empty or unreadable `picked` gives its one
// folder entry. Each file found adds one to `files_found`.
std::vector<records::FolderStructureEntry> folder_structure(const std::string& picked,
                                                            std::atomic<std::uint64_t>& files_found);

// `path` less the leading components of `base` (the whole path when it is not below it),
// joined with "/".
std::string relative_to(const std::string& path, const std::string& base);

}  // namespace quillmar::folders
