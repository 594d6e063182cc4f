#pragma once
// batch_migrate_resources_to_v4: the resource files in the numbered folders (res_ and four
// or more digits) of each note folder's "._data" rewritten in place from chunk format
// versions 2 and 3 to version 4 under the notebook key, on the two-thread batch pool. A walk
// first settles the temporary files an interrupted write left there: each is deleted, or
// kept and its target left alone for this run. Files of other versions are counted and
// left as they are; a failed file is logged, counted and left as it was. A "._data" that is
// a link is not walked, and each file is rewritten in its folder as opened below its
// notebook's root without following a link, so a file reached through one is left alone.
// Thread safety: the handler runs as a runtime task; registration before the first message.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/shell/command.h"

namespace quillmar::batch {

// The file a temporary file was written for: "<target>.<16 lower-case hex>.tmp" or
// "<target>.tmp"; none when `tmp_path` does not end in ".tmp".
std::optional<std::string> orphan_tmp_target_path(std::string_view tmp_path);

// `candidates` without the paths in `kept`, order kept; each removed path is logged.
void exclude_kept_targets(std::vector<std::string>& candidates, const std::set<std::string>& kept);

void register_migrate_v4_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
