#pragma once
// The two orderings of names and paths: snapshot file names (chronological, a published
// "notes-" snapshot before a "localsnap-" one of the same rest, names of neither kind
// first) and paths deepest first. Both sorts are stable. Thread-safe.

#include <string>
#include <vector>

namespace quillmar {

// True when snapshot name `a` sorts before `b`.
bool snapshot_name_less(const std::string& a, const std::string& b);
void sort_snapshot_names(std::vector<std::string>& names);

// Number of components of a "/"-separated path (empty components do not count).
std::size_t path_depth(const std::string& path);
// Deepest first; equal depths keep their order.
void sort_paths_deepest_first(std::vector<std::string>& paths);

}  // namespace quillmar
