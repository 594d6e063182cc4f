#pragma once
// "fs|remove_tree" of the page services: {root, path} removes `path` and, when it is a
// folder, everything below it, where `path` lies strictly below the folder `root`. The
// folder that holds `path` is opened from `root` without following a link below `root`
// (the root's own path is resolved as any path is), checked against the scope by what was
// opened (its descriptor's path), and the tree goes through that descriptor with unlinkat,
// no link ever followed (os::remove_tree_at). Errors read "<strerror> (os error <n>)"; a
// path outside the scope "forbidden path: <path>".
// Thread safety: as PageServices::call.

#include <string>

#include "quillmar/records/json.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/page_services.h"

namespace quillmar::shell {

Reply remove_page_tree(const Json& args, const FsAllowed& allowed);

}  // namespace quillmar::shell
