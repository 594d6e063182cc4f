#pragma once
// The not-content-indexed mark of folders that must stay out of a desktop search index.
// Linux has no such attribute (our bookkeeping names already start with a dot), so marking
// writes nothing; the checks that decide which folders qualify still run.
// Thread safety: a few blocking file calls; any thread.
#include <string>

namespace quillmar::folders {

enum class NotIndexedOutcome {
  kSet = 0,
  kAlreadySet = 1,  // nothing to write
  kSkipped = 2,     // not a plain folder, or the vault check failed
  kFailed = 3,
};

// kSkipped for anything but a real folder (a link is not followed), else kAlreadySet.
NotIndexedOutcome set_not_content_indexed_attribute(const std::string& folder);

// The vault folder: it must pass the vault path check and hold a plain manifest.json (not
// a folder, not a link); then set_not_content_indexed_attribute.
NotIndexedOutcome mark_not_content_indexed(const std::string& vault_path);

}  // namespace quillmar::folders
