/*
 * Builds the clone in a reserved destination folder and hands it back open. The folder checks run
 * first and leave the disk untouched; then a new clone file is created and keyed, the source is
 * attached to the same connection as "src", and the export fills "main" from it. Export and both
 * digests share one transaction, so they describe a single state of the source. The copy is
 * committed before the digests are compared, so a mismatch leaves a finished file, which
 * open_clone_from_source closes and deletes like after other failed copy steps.
 */
#include "quillmar/clone/clone_begin.h"

#include <fmt/format.h>

#include <utility>

#include "quillmar/clone/clone_session.h"
#include "quillmar/clone/preserve_digest.h"
#include "quillmar/db/db_util.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/row_mappers.h"
#include "quillmar/db/schema_info.h"
#include "quillmar/db/source_checks.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/migration_in_flight.h"
#include "quillmar/preserve/session_keys.h"

namespace quillmar::clone {
namespace {

// SQLITE_OPEN_NOFOLLOW.
constexpr int kSqliteOpenNoFollow = 0x01000000;
// Both bounds are inclusive: 9 and 18 pass, 8 and 19 are refused.
constexpr std::int32_t kOldestSourceVersion = 9;
constexpr std::int32_t kNewestSourceVersion = 18;

// A secret copy of a built text; the built one is wiped at once.
crypto::SecretBytes secret_of(std::string text) {
  auto out = crypto::SecretBytes::from_text(text);
  crypto::wipe(text);
  return out;
}

Status attach_source(db::Connection& conn, const std::string& source_db_path,
                     std::optional<std::string_view> source_key) {
  // Stays empty for a plain source, and that emptiness later selects the empty KEY text.
  crypto::SecretBytes attach_key;
  if (source_key) {
    if (!db::is_valid_key_hex(*source_key)) return Status::Error(preserve::kInvalidMasterKeyFormat);
    // SQLCipher's raw-key form: 64 hex digits become a text of 67 characters, taken as the key
    // itself instead of a passphrase to derive one from.
    attach_key = secret_of(db::concat_str_parts("x'", *source_key, "'"));
  }
  const crypto::SecretBytes uri = secret_of(db::readonly_uri(source_db_path));
  auto st = conn.prepare("ATTACH DATABASE ?1 AS src KEY ?2");
  Status s = st.ok() ? st->bind_text(1, crypto::as_text(uri)) : st.status();
  // An empty text, not NULL, attaches the source as a plain file.
  if (s.ok()) s = st->bind_text(2, attach_key.empty() ? std::string_view("") : crypto::as_text(attach_key));
  if (s.ok()) s = st->run();
  // Prepare, bind and run failures all arrive here through `s`, so they share one prefix.
  if (!s.ok()) return Status::Error("attach_failed: " + s.message());
  return Status::Ok();
}

// The export inside the open transaction, then both digests.
Result<std::pair<std::string, std::string>> export_and_digest(db::Connection& conn, std::int32_t v) {
  {
    // Target schema first, source second. The statement stops on its result row and would stay
    // active, so the enclosing block finalizes it before the later steps, DETACH among them.
    auto st = conn.prepare("SELECT sqlcipher_export('main','src')");
    if (!st.ok()) return Status::Error("sqlcipher_export_failed: " + st.status().message());
    auto row = st->step();
    if (!row.ok()) return Status::Error("sqlcipher_export_failed: " + row.status().message());
    if (!*row) return Status::Error("sqlcipher_export_failed: Query returned no rows");
  }
  // The export does not carry the user version over. As the digest covers it, a source at 14 and a
  // copy still at 0 would never match, so it is set before digesting.
  QM_TRY(conn.exec(fmt::format("PRAGMA main.user_version = {};", v)));
  QM_ASSIGN_OR_RETURN(std::string source, compute_preserve_digest(conn, "src"));
  QM_ASSIGN_OR_RETURN(std::string copy, compute_preserve_digest(conn, "main"));
  return std::make_pair(std::move(source), std::move(copy));
}

}  // namespace

Result<ExportOutcome> clone_db_via_sqlcipher_export(db::Connection& conn, const std::string& source_db_path,
                                                    std::optional<std::string_view> source_key,
                                                    std::optional<std::string_view> dest_key,
                                                    const std::string& expected_digest) {
  QM_TRY(db::apply_raw_key_pragma(conn, dest_key));
  QM_TRY(conn.exec("PRAGMA main.journal_mode=DELETE;"));
  QM_TRY(attach_source(conn, source_db_path, source_key));
  // The version is read and judged before BEGIN, so a refusal has no transaction to roll back.
  auto v = db::schema_user_version(conn, "src");
  if (!v.ok()) return Status::Error("source_unreadable: " + v.status().message());
  if (*v < kOldestSourceVersion || *v > kNewestSourceVersion) return Status::Error("unsupported_source_schema_version");
  // The read lock the export takes on src lasts until COMMIT; another writer cannot slip a change
  // between the export and the source digest.
  QM_TRY(conn.exec("BEGIN"));
  auto digests = export_and_digest(conn, *v);
  if (!digests.ok()) {
    (void)conn.exec("ROLLBACK");
    return digests.status();
  }
  QM_TRY(conn.exec("COMMIT"));
  const auto& [source_digest, copy_digest] = *digests;
  // Two comparisons tie three digests together: planned A, source A, copy B fails on the second
  // one, with the same text as a changed source.
  if (source_digest != expected_digest || copy_digest != source_digest)
    return Status::Error("source_changed_since_plan");
  // SQLite refuses to detach inside a transaction, hence after COMMIT.
  QM_TRY(conn.exec("DETACH DATABASE src"));
  {
    QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare("PRAGMA database_list"));
    QM_ASSIGN_OR_RETURN(auto names, db::collect_rows<std::string>(st, &db::map_database_name));
    for (const auto& name : names) {
      if (name != "main" && name != "temp") return Status::Error("detach_incomplete");
    }
  }
  // Takes the write lock now instead of at the first patch; it stays held by the returned
  // connection.
  QM_TRY(conn.exec("BEGIN IMMEDIATE"));
  return ExportOutcome{source_digest, *v};
}

Result<OpenedClone> open_clone_from_source(CloneSource in) {
  const std::string source_folder = os::parent_of(in.source_db_path);
  if (source_folder.empty()) return Status::Error("invalid_source_path");
  // Both folders are compared in resolved form, so two spellings of one folder count as equal.
  auto source = os::canonicalize(source_folder);
  if (!source.ok()) return Status::Error("source_db_missing");
  auto dest = os::canonicalize(in.dest_path);
  if (!dest.ok()) return Status::Error("dest_not_reserved");
  if (*source == *dest) return Status::Error("source_equals_dest");
  // The staging folder is reserved as itself: a link in its place, wherever it leads, is
  // not the reserved folder.
  if (!os::ConfinedDir::open(os::parent_of(in.dest_path), os::file_name(in.dest_path), os::MissingFolders::kRefuse)
           .ok()) {
    return Status::Error("dest_not_reserved");
  }
  if (!os::exists(os::join(*dest, ".migrating"))) return Status::Error("dest_not_reserved");
  // The key is made from the path as the caller wrote it, not from the canonical one.
  if (!in.in_flight.contains(preserve::migration_key(in.dest_path))) return Status::Error("dest_not_reserved");
  if (os::exists(os::join(*dest, "notes.db"))) return Status::Error("dest_conflict");
  // The clone file is named in the canonical folder: an absolute name, never read as a URI.
  const std::string tmp_path = os::join(*dest, kCloneTmpName);
  // A leftover clone file would already hold tables, and SQLite could replay a stale journal into
  // the new one.
  QM_TRY(remove_db_sidecars(tmp_path));
  if (!in.source_encrypted) QM_TRY(db::check_source_db(in.source_db_path));
  // SQLite refuses a link anywhere in the clone file's path, and opens it and its journal
  // without following a final link: a link swapped in after the checks is not written through.
  QM_ASSIGN_OR_RETURN(db::Connection conn, db::Connection::open(tmp_path, db::kOpenFlagsCreate | kSqliteOpenNoFollow));
  // The key arguments are views into `in`, so the keys may be released only after this call.
  auto out = clone_db_via_sqlcipher_export(conn, in.source_db_path, db::key_text(in.source_key),
                                           db::key_text(in.dest_key), in.expected_digest);
  in.source_key.reset();
  in.dest_key.reset();
  if (!out.ok()) {
    // Closed before the deletion, so that no connection still holds the files being removed.
    conn.close();
    (void)remove_db_sidecars(tmp_path);
    return out.status();
  }
  return OpenedClone{tmp_path, std::move(out->source_digest), std::move(conn), out->source_user_version};
}

}  // namespace quillmar::clone
