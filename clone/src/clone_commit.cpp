/*
 * Takes a patched clone from its open transaction to its final name. The transaction is committed
 * only if no folio was missed; the result is checked on the same connection, then closed and
 * checked again from disk through a new one. The rename comes last, after the key recheck, so a
 * failed check leaves the clone under its temporary name. The order matters: the companion checks
 * need the connection closed, and the reopen check needs the companions already judged.
 */
#include "quillmar/clone/clone_commit.h"

#include <fmt/format.h>

#include "quillmar/clone/patch_apply.h"
#include "quillmar/db/schema_info.h"
#include "quillmar/db/source_checks.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"

namespace quillmar::clone {
namespace {

constexpr std::int32_t kOldestVersion = 9;
constexpr std::int32_t kNewestVersion = 18;

// The count of folio ids the session did not patch; a database without folios.id has none.
Result<std::uint64_t> unpatched_folios(db::Connection& conn, const std::set<std::string>& patched) {
  // Going through the schema map lets a database without the table or column count as zero instead
  // of failing in SQL.
  QM_ASSIGN_OR_RETURN(SchemaMap schema, load_schema_map(conn));
  auto folios = schema.find("folios");
  if (folios == schema.end() || !folios->second.contains("id")) return std::uint64_t{0};
  QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare("SELECT id FROM folios"));
  std::uint64_t missing = 0;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return missing;
    QM_ASSIGN_OR_RETURN(std::string id, st.text(0));
    // Counts table rows, not set entries: rows a, b, c with a and c patched give 1, and a patched
    // id no longer in the table adds nothing.
    if (!patched.contains(id)) ++missing;
  }
}

Status commit_checked(db::Connection& conn, const std::set<std::string>& patched) {
  auto missing = unpatched_folios(conn, patched);
  // A failed count is treated like a missed folio: nothing is committed unless the count is known
  // to be 0.
  if (!missing.ok() || *missing != 0) {
    (void)conn.exec("ROLLBACK");
    if (!missing.ok()) return missing.status();
    return Status::Error(fmt::format("folios_not_patched: {}", *missing));
  }
  // A COMMIT that fails, for instance on a busy file, can leave the transaction open, so it is
  // rolled back explicitly.
  if (Status s = conn.exec("COMMIT"); !s.ok()) {
    (void)conn.exec("ROLLBACK");
    return Status::Error("commit_failed: " + s.message());
  }
  return Status::Ok();
}

// A clean cipher check yields no row at all.
bool cipher_integrity_ok(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA cipher_integrity_check");
  if (!st.ok()) return false;
  auto row = st->step();
  return row.ok() && !*row;
}

Status check_committed(db::Connection& conn, bool dest_encrypted) {
  if (!quick_check_ok(conn)) return Status::Error("clone_quick_check_failed");
  // quick_check looks at the database structure, the cipher check at the authentication codes of
  // the encrypted pages, which a plain file does not have.
  if (dest_encrypted && !cipher_integrity_ok(conn)) return Status::Error("clone_cipher_integrity_failed");
  QM_ASSIGN_OR_RETURN(db::Statement st, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("Query returned no rows");
  QM_ASSIGN_OR_RETURN(std::int64_t busy, st.int64(0));
  if (busy != 0) return Status::Error("clone_checkpoint_busy");
  return Status::Ok();
}

// Any journal fails, but a log fails only if it has bytes, since an empty one holds no frames. A
// log whose size cannot be read counts as not empty.
Status check_no_companions(const std::string& tmp_path) {
  if (os::exists(tmp_path + "-journal")) return Status::Error("clone_journal_remains");
  const std::string wal = tmp_path + "-wal";
  if (os::exists(wal)) {
    auto size = os::file_size(wal);
    if (!size.ok() || *size != 0) return Status::Error("clone_wal_remains");
  }
  return Status::Ok();
}

Status check_reopened(const std::string& tmp_path, std::optional<std::string_view> dest_key) {
  // A new connection has no cached pages or key, so this shows that the file on disk opens with
  // the destination key.
  QM_ASSIGN_OR_RETURN(db::Connection conn, db::Connection::open_read_only(tmp_path, false));
  QM_TRY(db::apply_raw_key_pragma(conn, dest_key));
  if (!quick_check_ok(conn)) return Status::Error("clone_reopen_check_failed");
  QM_ASSIGN_OR_RETURN(std::int32_t v, db::schema_user_version(conn, "main"));
  if (v < kOldestVersion || v > kNewestVersion) return Status::Error("clone_user_version_invalid");
  return Status::Ok();
}

Status rename_into_place(const std::string& tmp_path) {
  const std::string folder = os::parent_of(tmp_path);
  if (folder.empty()) return Status::Error("invalid_tmp_path");
  const std::string final_path = os::join(folder, "notes.db");
  // Contents are flushed before the name changes; otherwise a crash could leave `notes.db`
  // pointing at data that never reached the disk.
  if (Status s = os::fsync_path(tmp_path); !s.ok()) return Status::Error("clone_rename_failed: " + s.message());
  int err = os::fault_errno("clone.commit.rename");
  // Runs only when no fault was injected; both kinds of error take the same mapping below. The
  // no-replace rename also catches a `notes.db` created since the clone began.
  if (err == 0) err = os::rename_noreplace_errno(tmp_path, final_path);
  if (os::is_exists(err)) return Status::Error("dest_conflict");
  if (err != 0) return Status::Error("clone_rename_failed: " + os::error_text(err));
  // The rename itself lasts through a crash only once the folder is flushed.
  if (Status s = os::fsync_dir(folder); !s.ok()) return Status::Error("clone_rename_failed: " + s.message());
  return Status::Ok();
}

}  // namespace

bool quick_check_ok(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA quick_check");
  if (!st.ok()) return false;
  auto row = st->step();
  if (!row.ok() || !*row) return false;
  auto text = st->text(0);
  return text.ok() && *text == "ok";
}

Status commit_clone_session(db::Connection conn, const std::string& tmp_path, std::optional<std::string_view> dest_key,
                            bool dest_encrypted, const std::set<std::string>& patched_folio_ids,
                            const std::function<Status()>& key_recheck) {
  QM_TRY(commit_checked(conn, patched_folio_ids));
  QM_TRY(check_committed(conn, dest_encrypted));
  conn.close();
  QM_TRY(os::fault_point("clone.commit.closed"));
  QM_TRY(check_no_companions(tmp_path));
  QM_TRY(check_reopened(tmp_path, dest_key));
  // Opening for the recheck can leave these two behind. The log was already found absent or empty,
  // so no committed data goes with them; "-journal" is not listed because its presence has already
  // ended the call.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string p = tmp_path + suffix;
    if (!os::exists(p)) continue;
    if (int err = os::unlink_errno(p); err != 0) return Status::Error(os::error_text(err));
  }
  QM_TRY(os::fault_point("clone.commit.before_key_recheck"));
  // Asked as late as possible, so a key lost during the long checks still stops the rename.
  QM_TRY(key_recheck());
  return rename_into_place(tmp_path);
}

}  // namespace quillmar::clone
