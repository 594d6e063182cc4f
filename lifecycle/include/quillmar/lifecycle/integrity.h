#pragma once
// Page-level checks of a notebook database file: SQLCipher's page authentication scan
// (`PRAGMA cipher_integrity_check`) classified into a verdict about the key, SQLite's
// quick check, and the keyed check of a snapshot generation that combines both.
// Files are opened read-only, so a check never writes into the file it looks at, and a log
// beside it is read but never folded into it.
// Thread safety: functions on a connection used by one thread; the file checks open their
// own connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/db/connection.h"

namespace quillmar::lifecycle {

inline constexpr std::uint64_t kCipherPageSize = 4096;

struct CipherIntegrityOutcome {
  enum class Kind { kAllPagesFailed, kSomePagesFailed, kNoPageFailed, kUnclassified } kind = Kind::kUnclassified;
  std::uint64_t failed_pages = 0;  // kSomePagesFailed
  std::uint64_t total_pages = 0;   // all but kUnclassified
  std::string cause;               // kUnclassified: "no-full-page", "pragma-failed", "unexpected-row"
};

// Classifies the rows of the authentication scan of a file of `file_size` bytes.
CipherIntegrityOutcome classify_cipher_integrity_rows(const std::vector<std::string>& rows, std::uint64_t file_size);
// Runs the scan on a keyed connection and classifies its rows.
CipherIntegrityOutcome parse_cipher_integrity(db::Connection& keyed, std::uint64_t file_size);

// True only when the quick check yields one or more rows, each exactly "ok".
bool run_quick_check(db::Connection& c);

// The authentication scan (with a key) and the quick check of the file at `path`; false on
// any failure. Companion files that the check itself creates are removed afterwards,
// except a log that is no longer empty.
bool keyed_integrity_check(const std::string& path, std::optional<std::string_view> key_hex);

// The check of one generation in <notebook>/.snapshots: "invalid_snapshot_filename" for a
// name holding "/", "\" or "..", "invalid_master_key_format" for a malformed key; a
// missing file is false.
Result<bool> snapshot_integrity_check(const std::string& notebook_path, const std::string& snapshot_filename,
                                      std::optional<std::string_view> key_hex);

}  // namespace quillmar::lifecycle
