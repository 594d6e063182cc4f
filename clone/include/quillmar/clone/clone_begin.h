#pragma once
// The blocking step of a clone begin: the checks of source and destination, then the copy
// of the source database into the destination's clone file under the destination key,
// proven equal to the planned digest, left open with "BEGIN IMMEDIATE" running.
// Keys reach SQL only after they are checked to be 64 hex digits: the destination key in
// the key pragma, the source key as a bound parameter of the ATTACH, as is the source's
// read-only URI; every text that carries a key, and the URI, is wiped on every path.
// Thread safety: runs on one blocking thread; the connection it answers is the caller's.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/db/connection.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

struct CloneSource {
  std::string source_db_path;  // <source folder>/notes.db
  bool source_encrypted = false;
  std::string dest_path;  // the destination folder as the caller wrote it
  std::optional<crypto::SecretBytes> source_key;
  std::optional<crypto::SecretBytes> dest_key;
  std::string expected_digest;
  std::set<std::string> in_flight;  // a copy of the in-flight set
};

struct OpenedClone {
  std::string tmp_path;
  std::string source_digest;
  db::Connection conn;
  std::int32_t source_user_version = 0;
};

// The clone, or the first failing check's text, in this order: "invalid_source_path",
// "source_db_missing", "dest_not_reserved" (the folder cannot be resolved),
// "source_equals_dest", "dest_not_reserved" (no `.migrating`, then not in flight),
// "dest_conflict" (a `notes.db` is there), "clone_tmp_cleanup_failed: ..." (leftovers),
// for a plain source "source_db_missing" or "plain_expected_but_encrypted", SQLite's open
// message, then the texts of clone_db_via_sqlcipher_export. After a failed clone step no
// clone file or companion is left.
Result<OpenedClone> open_clone_from_source(CloneSource in);

struct ExportOutcome {
  std::string source_digest;
  std::int32_t source_user_version = 0;
};

// The copy on an open connection to the clone file. Errors in order:
// "invalid_master_key_format" (destination key), the key or journal pragma's message,
// "invalid_master_key_format" (source key), "attach_failed: ...", "source_unreadable: ...",
// "unsupported_source_schema_version" (user version outside 9..18), BEGIN's message,
// "sqlcipher_export_failed: ...", the user-version pragma's message, the digest's error,
// COMMIT's message, "source_changed_since_plan", DETACH's message, the database list's
// message, "detach_incomplete", BEGIN IMMEDIATE's message.
Result<ExportOutcome> clone_db_via_sqlcipher_export(db::Connection& conn, const std::string& source_db_path,
                                                    std::optional<std::string_view> source_key,
                                                    std::optional<std::string_view> dest_key,
                                                    const std::string& expected_digest);

}  // namespace quillmar::clone
