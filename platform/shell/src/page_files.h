#pragma once
// The pages' file service ("fs|..."), behind PageServices. Each path is checked twice: by
// name first (resolve_page_path, as the page gave it), then by what was opened: the call
// opens the file (or, for an entry that is itself removed, renamed, described or written,
// its folder) once, asks the kernel where the opened file really is, checks that place
// against the scope, and from then on works on the descriptor only. A link swapped in
// between the two steps therefore never leads the call out of the scope.

#include <functional>
#include <string>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/page_services.h"

namespace quillmar::shell::page_files {

using PathAllowed = std::function<bool(const std::string& canonical)>;

// A page's path as given (a string, absolute, no NUL byte), lexically normal.
Result<std::string> normal_page_path(const Json& args, const char* key);

// A page's path, resolved for the scope check by name. `keep_last`: the last component is
// the entry itself (a link is removed, renamed or described, not its target).
Result<std::string> resolve_page_path(const Json& args, const char* key, bool keep_last, const PathAllowed& allowed);

// The refusal of a read of `path` past kMaxPageFileBytes.
std::string too_large_text(const std::string& path);

// The paths a call names, lexically normal, for the order of the calls: every path member
// of its arguments (and of the entries of a batch). One that is missing or not absolute
// stands for "/", so that such a call keeps its place against every other.
std::vector<std::string> touched_paths(const Json& args);

// Whether the operation ("fs|write_file") may change what its paths name; only the ones
// that never do (exists, stat, lstat, the reads and listings) answer false.
bool changes(const std::string& op);

// Runs one "fs|..." operation with the scope `allowed`.
Reply run(const std::string& op, const Json& args, const FsAllowed& allowed);

}  // namespace quillmar::shell::page_files
