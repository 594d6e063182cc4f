#pragma once
// Confining a reveal request to its notebook: the relative path is checked as text first,
// then resolved under the notebook's canonical root, falling back to the nearest existing
// ancestor, and the resolved path must still lie inside the root once links are resolved.
// Only "/" separates; a backslash is part of a Linux name.
// Thread safety: pure text work and single-path file calls; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"
#include "quillmar/shell/host.h"

namespace quillmar::folders {

// The components of `rel_path` ("." gives none), or none when the text is refused: empty,
// rooted, holding NUL, '"' or ':', or with a segment that is empty, "." or "..", only
// spaces and dots, holds a control character or one of *<>?|, or is a device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first dot, trailing spaces ignored).
std::optional<std::vector<std::string>> parse_reveal_rel_path(std::string_view rel_path);

// True when a folder name ends with "." and a braced 8-4-4-4-12 hexadecimal identifier.
bool has_clsid_suffix(std::string_view name);

struct RevealTarget {
  std::string path;  // canonical
  shell::RevealMode mode;
};

// The item itself when it exists, else its nearest existing ancestor (a file ancestor is
// passed over). Errors: "reveal_outside" when that candidate resolves outside `root`,
// "reveal_unavailable" when even `root` cannot be resolved, is no folder, or would itself
// have to be selected.
Result<RevealTarget> resolve_reveal_target(const std::string& root, const std::vector<std::string>& components);

}  // namespace quillmar::folders
