#pragma once
// The vault preference file `.vault-prefs.json`: opaque bytes (at most 1 MiB) that the
// interface owns, kept under a content tag (tagged_file.h) and replaced only by a
// compare-and-swap against that tag, or created once.
// A replacement is written to ".vault-prefs.json.tmp", fsynced and renamed over, so the
// file under its name is always either the old or the new content; a creation is
// written to a uniquely named sibling and moved into place without replacing, so no
// partial file is ever seen and an existing one is never overwritten.
// Thread safety: blocking file calls; the caller holds the vault's VaultPrefsLocks lock.

#include <cstdint>
#include <string>

#include "quillmar/records/index_records.h"
#include "quillmar/records/result.h"

namespace quillmar::indexfiles {

inline constexpr std::uint64_t kVaultPrefsLimit = 1024 * 1024;
inline constexpr const char* kVaultPrefsName = ".vault-prefs.json";

// The file in `vault` (a validated vault folder). Errors: read_tagged_file's with the
// prefix "vault_prefs".
Result<records::VaultPrefsReadResult> read_vault_prefs(const std::string& vault);

// Replaces the file when its tag equals `expected_tag`; returns the new tag. Errors: the
// read errors; "vault_prefs_absent" (no file, whatever the tag); "vault_prefs_cas_conflict";
// "vault_prefs_write_failed: <os error>" (the file keeps its former content).
Result<std::string> write_vault_prefs_cas(const std::string& vault, const std::string& content,
                                          const std::string& expected_tag);

// Creates the file with `content`; returns its tag. Errors: "vault_prefs_exists";
// "vault_prefs_create_failed: <os error>" (no file is left behind).
Result<std::string> create_vault_prefs(const std::string& vault, const std::string& content);

}  // namespace quillmar::indexfiles
