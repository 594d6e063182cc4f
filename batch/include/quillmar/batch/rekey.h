#pragma once
// batch_rekey_files: the resource files of a preservation session's staging copy
// re-encrypted from the source notebook's key to the destination's, each written as a
// version-4 chunk file inside the staging folder, on the two-thread batch pool. Every
// run that passes its checks marks the staging copy written before and after its pool.
// A destination whose path below the staging folder passes through a symbolic link is
// refused like one outside it ("rekey_dest_outside_staging"), and each file is written in
// its folder as opened below the staging folder, so that a link swapped in later is never
// followed either.
// Thread safety: the handler runs as a runtime task; registration before the first message.
#include <string_view>

#include "quillmar/shell/command.h"

namespace quillmar::batch {

// Whether `dest` names something strictly inside the folder `staging`: an absolute path
// with "/" as its only separator and no "." or ".." component, whose components begin
// with all of the staging folder's, compared exactly (repeated separators ignored).
bool dest_inside_staging(std::string_view dest, std::string_view staging);

void register_rekey_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
