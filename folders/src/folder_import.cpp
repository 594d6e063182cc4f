/*
 * Flattens a picked folder into a list of entries for an import: the regular files in it, and the
 * folders that yielded no file, so that empty folders are kept too. One Walk carries the base
 * path, the output list, the shared file counter and the set of folders already entered through
 * the whole recursion. Links are followed, which is why that set is needed.
 */
#include "quillmar/folders/folder_import.h"

#include <set>
#include <utility>

#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::folders {

namespace {

using records::FolderStructureEntry;
using Identity = std::pair<std::uint64_t, std::uint64_t>;

struct Walk {
  // The parent of the picked folder, so relative paths start with the picked folder's own name:
  // picking "/home/Pics" gives "Pics/a.png".
  std::string base;
  std::vector<FolderStructureEntry>& entries;
  std::atomic<std::uint64_t>& files_found;
  // Device and inode of each folder entered. Without it a link to a folder above would make the
  // recursion endless.
  std::set<Identity> walked;

  void add(const std::string& path, bool is_dir) {
    entries.push_back({records::to_valid_utf8(path), records::to_valid_utf8(relative_to(path, base)), is_dir});
  }

  // True when a file lies at or below the folder.
  bool scan(os::DirListing& dir, const std::string& path) {
    bool found = false;
    // Subfolders are only collected during the listing and walked after it, so a folder's own
    // files come before the entries of its subfolders.
    std::vector<std::pair<std::string, Identity>> subfolders;
    os::DirListing::Entry e;
    for (;;) {
      auto step = dir.next(e, os::FollowLinks::kYes);
      if (step == os::DirListing::Step::kEnd) break;
      if (step != os::DirListing::Step::kEntry) continue;  // unreadable, or a broken link
      if (e.is_dir) {
        subfolders.emplace_back(e.name, Identity{e.dev, e.ino});
      } else if (e.is_regular) {
        add(os::join(path, e.name), false);
        files_found.fetch_add(1);
        found = true;
      }
    }
    for (const auto& [name, id] : subfolders) {
      // Marked before opening, so a folder reachable by two names is walked under the first one
      // met; the second adds no entry.
      if (!walked.insert(id).second) continue;
      std::string child = os::join(path, name);
      auto sub = dir.open_child(name, os::FollowLinks::kYes);
      if (sub.ok() && scan(*sub, child)) {
        found = true;
      } else {
        // Reached when the subfolder cannot be opened or holds no file. Nested empty folders are
        // each added, the inner first: "A/B", then "A".
        add(child, true);
      }
    }
    return found;
  }
};

// The last component, none for a path of only slashes.
std::string final_name(const std::string& path) {
  auto parts = os::split_components(path);
  return parts.empty() ? std::string() : parts.back();
}

}  // namespace

// Compares whole components, so "/v/a/b" against "/v" gives "a/b". A path not below the base comes
// back whole, with its leading "/" if it had one; a path equal to the base gives the empty text.
std::string relative_to(const std::string& path, const std::string& base) {
  auto p = os::split_components(path), b = os::split_components(base);
  bool below = b.size() <= p.size() && os::is_absolute(path) == os::is_absolute(base);
  for (std::size_t i = 0; below && i < b.size(); ++i) below = p[i] == b[i];
  std::string out;
  for (std::size_t i = below ? b.size() : 0; i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  if (!below && os::is_absolute(path)) out = "/" + out;
  return out;
}

std::vector<FolderStructureEntry> folder_structure(const std::string& picked, std::atomic<std::uint64_t>& files_found) {
  std::vector<FolderStructureEntry> entries;
  std::string base = os::split_components(picked).empty() ? picked : os::parent_of(picked);
  Walk walk{base, entries, files_found, {}};
  bool found = false;
  auto dir = os::DirListing::open(picked);
  if (dir.ok()) {
    // The picked folder counts as entered too, so a link inside that leads back to it is skipped.
    if (auto id = dir->identity(); id.ok()) walk.walked.insert(*id);
    found = walk.scan(*dir, picked);
  }
  // Keeps the result from being empty: a picked folder that is empty or cannot be opened is itself
  // the one entry.
  if (!found && entries.empty()) {
    entries.push_back({records::to_valid_utf8(picked), records::to_valid_utf8(final_name(picked)), true});
  }
  return entries;
}

}  // namespace quillmar::folders
