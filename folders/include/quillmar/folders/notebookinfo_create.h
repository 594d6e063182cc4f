#pragma once
// The `.notebookinfo` file that marks a folder as a notebook root: its creation for a new
// notebook, and the merge of an existing one's JSON for a preservation staging copy.
//
// Creation never replaces: the text goes to a fresh temporary sibling, is flushed, and is
// moved in with a rename that refuses an existing target, so a `.notebookinfo` already
// there stays as it was and no temporary file outlives the call. The text is stored byte
// for byte and never parsed.
// Thread safety: free functions; two creations for one folder race safely (one wins).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::shell {
class CommandTable;
}

namespace quillmar::folders {

// The answer of `notebookinfo_create_new`, sent as its JSON string.
enum class NotebookInfoCreateStatus {
  kCreated = 0,        // "created"
  kAlreadyExists = 1,  // "already_exists": something by that name is there
  kFolderMissing = 2,  // "folder_missing"
  kInvalidPath = 3,    // "invalid_path": vault path or folder name refused, or not a plain folder
  kNotMain = 4,        // "not_main": called from another window than the main one
  kIoError = 5,        // "io_error": any other failure
};

const char* notebookinfo_status_text(NotebookInfoCreateStatus status);

// The blocking body of the command: writes `text` as `<vault>/<folder_name>/.notebookinfo`.
// Every failure is a status.
NotebookInfoCreateStatus create_notebookinfo_file(const std::string& vault_path, const std::string& folder_name,
                                                  const std::string& text);

// The first of `primary`, `fallback` that is a JSON object, with `remove_keys` removed and
// then `set_keys` set, as pretty JSON (two-space indent, keys in byte order at every level,
// no final newline). Error "source_notebookinfo_unreadable" when neither is an object.
Result<std::string> read_notebookinfo_for_preserve(const std::optional<std::string>& primary,
                                                   const std::optional<std::string>& fallback,
                                                   const std::map<std::string, Json>& set_keys,
                                                   const std::vector<std::string>& remove_keys);

// Registers `notebookinfo_create_new`.
void register_notebookinfo_commands(shell::CommandTable& table);

}  // namespace quillmar::folders
