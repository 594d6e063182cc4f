#pragma once
// Removing a tree below an open folder without ever following a symbolic link: each folder
// is opened relative to its parent's descriptor with O_NOFOLLOW, its entries are removed
// with unlinkat relative to its own descriptor, and a link met anywhere (the top entry
// included) is removed as a link, never entered. A folder swapped for a link while the walk
// runs is therefore never left: what is not a real folder when it is opened is unlinked as
// it is, and a folder already open is emptied through its descriptor wherever it has been
// moved to.
// Thread safety: free functions; distinct calls are independent.

#include <string_view>

namespace quillmar::os {

// Removes the entry `name` (a plain name) of the open folder `dir_fd` and, when it is a
// folder, everything below it. 0, or the errno of the step that failed (ENOENT when `name`
// is missing, EINVAL for no plain name); what was removed before a failure stays removed.
int remove_tree_at(int dir_fd, std::string_view name);

}  // namespace quillmar::os
