#pragma once
// The end of a clone: every folio patched, COMMIT, checks of the committed file on the
// session's connection and again on a read-only reopen under the destination key, no
// journal or log left, both notebooks still unlocked, then the clone file renamed to
// `notes.db` without ever replacing one (the folder fsynced after). Only a file that
// passed every check gets the name.
// Thread safety: one blocking thread owns the connection for the whole call.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmar/db/connection.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

// True only when "PRAGMA quick_check" gives a first row whose first column is "ok".
bool quick_check_ok(db::Connection& conn);

// Closes `conn` on every path. Errors in order: the schema map's text, the folio read's
// message, "folios_not_patched: <count>", "commit_failed: <message>",
// "clone_quick_check_failed", "clone_cipher_integrity_failed" (encrypted destination),
// the checkpoint's message, "clone_checkpoint_busy", "clone_journal_remains",
// "clone_wal_remains", the reopen's message, "invalid_master_key_format" or the key
// pragma's message, "clone_reopen_check_failed", the user version's message,
// "clone_user_version_invalid" (outside 9..18), the OS text of a failed companion removal,
// the key recheck's error, "invalid_tmp_path", "dest_conflict",
// "clone_rename_failed: <os text>". The caller deletes the clone file after a failure.
Status commit_clone_session(db::Connection conn, const std::string& tmp_path, std::optional<std::string_view> dest_key,
                            bool dest_encrypted, const std::set<std::string>& patched_folio_ids,
                            const std::function<Status()>& key_recheck);

}  // namespace quillmar::clone
