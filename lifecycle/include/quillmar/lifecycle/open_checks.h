#pragma once
// The read-only checks that run before a notebook's notes.db is opened: may it be opened
// without a key, is a quarantined copy waiting, what is at notes.db, and may a missing
// notes.db be created fresh. Each answers a short snake_case word; none writes anything.
// Thread safety: any thread; the encryption-verdict cache has one leaf mutex held only
// for one lookup or store, never across file access.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::lifecycle {

// Whether a file name given by the interface could reach outside its folder ("/", "\\"
// or ".." anywhere in it).
bool name_leaves_folder(std::string_view name);

// A name under which a malformed notes.db is moved aside ("notes.db.corrupt-...").
bool is_corrupt_copy_name(std::string_view name);

enum class InfoClass { kEncrypted, kPlain, kUnreadable, kAbsent };
InfoClass notebookinfo_encryption_class(const std::string& file);

// "encrypted_notebookinfo", "absent_no_db", "unreadable_no_db", "non_sqlite_header" or none.
std::optional<std::string> keyless_open_refusal(const std::string& notebook_path);
// Drops the cached verdict of a notebook (its folder is being renamed).
void forget_notebook_encryption_verdict(const std::string& notebook_path);

// "quarantine_present", "dir_unlistable" or none; only while notes.db is missing.
std::optional<std::string> quarantine_check(const std::string& notebook_path);

enum class BodyKind { kAbsent, kUnverifiable, kNotPlainFile, kEmptyFile, kNonEmptyFile };
BodyKind notes_db_body_kind(const std::string& db_path);

struct CreateDecision {
  bool allowed = false;
  std::string error;   // "notes_db_root_not_writable", ... when refused
  std::string reason;  // "root_not_writable", ...
  std::vector<std::string> traces;
};
CreateDecision inspect_notebook_folder(const std::string& notebook_path, bool allow_create, bool under_lease);

}  // namespace quillmar::lifecycle
