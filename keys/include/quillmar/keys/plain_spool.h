#pragma once
// The spool: a private folder of the current user for the few files that must exist
// outside the vault for a while (plain copies for outside viewers, diary stage folders,
// the drive's encrypted spool files and plain copies rescued from them), and the
// process-wide registry of the plain files and stage folders, deleted when their notebook
// is locked again, when asked, or at the latest by the next start-up's sweep.
//
// The root is "quillmar-temp" under $XDG_RUNTIME_DIR when that is set, else
// "quillmar-temp-<uid>" in the temp folder. It must be a real folder (no symbolic link),
// owned by the current user, mode 0700; anything else is "spool_dir_untrusted".
// "owner.lock" in the root is held with flock by the process that swept it.
//
// Thread safety: any thread. One registry mutex, held only for selection and update;
// disk work happens outside it; a poisoned registry lock is taken over.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::keys {

// The root that init_spool_root prepares for this user.
std::string default_spool_root();
// Start-up: prepares `default_spool_root()`, takes the owner lock and sweeps; silent.
void init_spool_root();
// The same at an explicit root, sweeping `temp_folder` for the program's leftovers.
void init_spool_root_at(const std::string& root, const std::string& temp_folder);
// The root the create operations use.
std::string spool_root();

// True for exactly 32 characters of 0-9 and a-f.
bool is_spool_id(std::string_view s);
// A fresh spool id: 16 random bytes as lower-case hex.
std::string new_spool_id();
// How many fresh ids a new spool file or folder tries before a name collision is an error.
inline constexpr int kSpoolCreateAttempts = 8;

// Creates root/name and checks both; "spool_dir_create_failed: {}" or "spool_dir_untrusted".
Result<std::string> ensure_spool_subdir(const std::string& root, std::string_view name);

// A new empty, registered file in "v". "spool_notebook_id_required", "spool_ext_invalid",
// the folder's errors, "spool_create_failed: {}", "spool_create_failed: name collision".
Result<std::string> create_plain_spool_file(const std::string& notebook_id, const std::string& extension);
// A new registered stage folder in "d"; answers the path of `file_name` inside it (not
// created). "spool_file_name_invalid" and the errors above.
Result<std::string> create_diary_stage_spool(const std::optional<std::string>& notebook_id,
                                             const std::string& file_name);

// True when a registered entry has exactly this path (compared lexically).
bool is_spool_path(const std::string& path);

void discard_notebook_spools(const std::string& notebook_id);
void discard_all_spools();
// Every plain file; stage folders survive.
void discard_spools_for_cleanup();
// The entry with this path, or the stage folder holding it; nothing when none matches.
void discard_spool_path(const std::string& path);

}  // namespace quillmar::keys
