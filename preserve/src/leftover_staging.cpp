/*
 * Deals with staging folders outside a running session: writes a `.notebookinfo` into one,
 * completes a commit that stopped before its rename, or clears a leftover away. Each command
 * checks what it was given and then does its file work in a blocking job. The heartbeat file
 * inside the folder steers the last two: an unfinished "remove" commit of this device may only be
 * rolled forward, while other leftovers are deleted or moved to `.trash`. Roll-forward enters the
 * folder in the in-flight set while it runs, and reclaim refuses a folder found there.
 */
#include "quillmar/preserve/leftover_staging.h"

#include <map>
#include <vector>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/folders/notebookinfo_create.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/finalize.h"
#include "quillmar/preserve/heartbeat_file.h"
#include "quillmar/preserve/migration_in_flight.h"
#include "quillmar/preserve/session_clock.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/preserve/staging_dirs.h"
#include "quillmar/records/json.h"
#include "quillmar/records/utf8.h"

namespace quillmar::preserve {
namespace {

using shell::Invocation;
using shell::Reply;
using Kind = FinalizeRenameError::Kind;

using ValueMap = std::map<std::string, Json>;

// The staging name's final name and time; the texts of an unusable name.
Result<std::pair<std::string, std::uint64_t>> staging_name_parts(const std::string& staging) {
  auto name = final_path_name(staging);
  if (!name) return Status::Error("invalid_staging_path");
  auto parsed = parse_staging_dir_name(*name);
  if (!parsed) return Status::Error("invalid_staging_name");
  return *parsed;
}

// Both folders exist and are the same folder.
bool same_existing_folder(const std::string& a, const std::string& b) {
  // Resolving both paths lets different spellings of one folder compare equal. A path that cannot
  // be resolved matches nothing.
  auto ca = os::canonicalize(a);
  auto cb = os::canonicalize(b);
  return ca.ok() && cb.ok() && *ca == *cb;
}

// ---- the staging .notebookinfo ----

std::optional<std::string> read_text(const std::string& path) {
  // Missing, unreadable and non-UTF-8 files all look the same to the caller, which passes the
  // result on as an absent text.
  auto text = os::read_file(path);
  if (!text.ok() || !records::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Status notebookinfo_write_failed(std::string_view message) {
  return Status::Error("notebookinfo_write_failed: " + std::string(message));
}

Status write_preserved_notebookinfo(const std::string& staging, const std::string& source,
                                    const std::map<std::string, Json>& set, const std::vector<std::string>& remove) {
  // Only the form of the name matters here; the parsed parts are not used.
  QM_TRY(staging_name_parts(staging).status());
  auto st = os::stat_path(staging);
  if (!st.ok() || !st->is_dir) return Status::Error("staging_missing");
  const std::string target = os::join(staging, ".notebookinfo");
  // This gives an existing descriptor its own error text. The no-replace move below still protects
  // one that appears after this check.
  if (os::exists(target)) return Status::Error("notebookinfo_exists");
  QM_ASSIGN_OR_RETURN(std::string text, folders::read_notebookinfo_for_preserve(
                                            read_text(os::join(source, ".notebookinfo")),
                                            read_text(os::join(source, ".notebookinfo.bak")), set, remove));
  // The temporary file reaches the disk before its move and the folder after it, so a
  // crash leaves either no descriptor or a whole one.
  const std::string temp = os::join(staging, ".notebookinfo.pvtmp");
  // An interrupted run can leave its temporary file behind, so it is cleared before a new one is
  // written.
  if (Status removed = os::remove_file_if_present(temp); !removed.ok())
    return notebookinfo_write_failed(removed.message());
  if (Status written = os::write_new_file(temp, text); !written.ok())
    return notebookinfo_write_failed(written.message());
  QM_TRY(os::fault_point("preserve.notebookinfo.before_move"));
  if (int err = move_file_ex(temp, target, kMoveNoReplace); err != 0) {
    (void)os::remove_file_if_present(temp);
    return notebookinfo_write_failed(os::error_text(err));
  }
  if (Status synced = os::fsync_dir(staging); !synced.ok()) return notebookinfo_write_failed(synced.message());
  return Status::Ok();
}

Reply notebookinfo_write_preserved(Invocation& inv) {
  QM_PATH_ARG(std::string, staging, inv, "stagingPath");
  QM_PATH_ARG(std::string, source, inv, "sourceNotebookPath");
  QM_ARG(ValueMap, set, inv, "set");
  QM_ARG(std::vector<std::string>, remove, inv, "removeKeys");
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(),
                                 [&] { return write_preserved_notebookinfo(staging, source, set, remove); }));
  return shell::null_reply();
}

// ---- roll-forward ----

Result<std::string> check_rollforward_staging(const std::string& staging, const std::string& device) {
  // Lets a folder through only when its name, its heartbeat and the calling device agree that this
  // installation stopped in the middle of a commit. The answer is the path the folder has to be
  // renamed to.
  QM_ASSIGN_OR_RETURN(auto parts, staging_name_parts(staging));
  const std::string& final_name = parts.first;
  // The name is joined to the parent folder below. A separator could lead to another folder, and a
  // leading dot would allow names such as ".." or ".trash".
  if (final_name.find_first_of("/\\") != std::string::npos || final_name.starts_with('.')) {
    return Status::Error("invalid_final_name");
  }
  auto beat = read_heartbeat_file(staging);
  if (!beat) return Status::Error("not_committing: heartbeat unreadable");
  if (beat->phase != "committing") return Status::Error("not_committing");
  // The time in the heartbeat must equal the one in the folder name. The sign is tested before the
  // cast, since -1 would turn into 18446744073709551615.
  if (beat->created_at_utc_ms < 0 || static_cast<std::uint64_t>(beat->created_at_utc_ms) != parts.second) {
    return Status::Error("not_committing: heartbeat inconsistent");
  }
  // An empty device id is refused outright, so it cannot match a heartbeat that carries an empty
  // one. A heartbeat with no id is unequal to every string.
  if (device.empty() || beat->device_install_id != device) return Status::Error("not_committing: other device");
  if (beat->direction != "remove") {
    return Status::Error("not_committing: rollforward not allowed for this direction");
  }
  QM_TRY(check_staging_ready(staging, true));
  const std::string parent = os::parent_of(staging);
  if (parent.empty()) return Status::Error("invalid_staging_path");
  std::string final_path = os::join(parent, final_name);
  // An early answer for the common case; the rename itself also refuses to replace a folder.
  if (os::exists(final_path)) return Status::Error("final-name-exists");
  return final_path;
}

// The final folder carries the heartbeat of `session_id` and the staging folder is gone.
bool committed_by_same_session(const std::string& staging, const std::string& final_path,
                               const std::string& session_id) {
  // A rename can take effect and still report an error. The heartbeat moves along with the folder,
  // so the session id in it shows whose folder now has the final name.
  if (os::exists(staging) || !os::exists(final_path)) return false;
  auto beat = read_heartbeat_file(final_path);
  return beat && beat->session_id == session_id;
}

Result<records::PreserveFinalizeResult> rollforward_blocking(const std::string& staging, const std::string& device,
                                                             std::int64_t start_mono_nanos) {
  QM_ASSIGN_OR_RETURN(std::string final_path, check_rollforward_staging(staging, device));
  // The session id has to be read before the rename, because afterwards the heartbeat is no longer
  // under the staging path.
  auto beat = read_heartbeat_file(staging);
  const std::string session_id = beat ? beat->session_id : std::string();
  // The pauses are counted from the command's start on the process clock.
  std::int64_t planned_ms = 0;
  // Deadlines add up from the start, so time spent in the attempts shortens the pauses. Pauses of
  // 100 and 200 ms would end 100 and 300 ms after the start; a deadline already past causes no
  // wait.
  auto pause = [&](std::chrono::milliseconds d) {
    planned_ms += d.count();
    sleep_until_mono(start_mono_nanos + planned_ms * kNanosPerMs);
  };
  auto outcome = rename_with_short_retries(
      [&] {
        if (int injected = os::fault_errno("preserve.rollforward.rename"); injected != 0) return injected;
        int err = move_file_ex(staging, final_path, kMoveNoReplace);
        // The result of the sync is ignored because the folder has already moved. Reporting a
        // failure would make the retry look for a staging folder that is gone.
        if (err == 0) (void)os::fsync_dir(os::parent_of(final_path));
        return err;
      },
      pause);
  if (const auto* n = std::get_if<std::uint32_t>(&outcome)) {
    return records::PreserveFinalizeResult{final_path, "rolled-forward", *n};
  }
  const auto& error = std::get<FinalizeRenameError>(outcome);
  if (error.kind == Kind::kAlreadyExists) return Status::Error("final-name-exists");
  // The disk decides what a failed rename amounts to. The final folder alone, with our session id,
  // is a success.
  if (committed_by_same_session(staging, final_path, session_id)) {
    return records::PreserveFinalizeResult{final_path, "committed-by-self", 6};
  }
  // The staging folder alone means that nothing moved, so this is a plain failure. What remains is
  // ambiguous: both folders, neither, or a final folder whose heartbeat does not show this
  // session.
  if (os::exists(staging) && !os::exists(final_path)) return Status::Error("finalize-failed: " + error.debug_form());
  return Status::Error("finalize-ambiguous");
}

Reply rollforward_finalize(Invocation& inv) {
  QM_PATH_ARG(std::string, vault, inv, "vaultPath");
  QM_PATH_ARG(std::string, staging, inv, "stagingPath");
  QM_ARG(std::string, device, inv, "deviceInstallId");
  auto& in_flight = inv.state<preserve::MigrationInFlight>();
  const std::string parent = os::parent_of(staging);
  // The staging folder must sit directly in the vault; comparing resolved folders keeps a
  // differently spelled vault path acceptable.
  if (parent.empty() || !same_existing_folder(parent, vault)) return Status::Error(kStagingOutsideVault);
  if (preserve_staging_in_use(staging)) return Status::Error("staging_in_session");
  // Taken before the job is queued, so waiting for a worker also counts against the planned
  // pauses.
  const std::int64_t start = os::clock().mono_nanos();
  // Adding the path is both the test and the reservation: of two calls for the same folder, the
  // second gets false and stops.
  auto entered = preserve::in_flight_try_add(in_flight, staging);
  if (!entered.ok()) return db::poisoned_lock_error();
  if (!*entered) return Status::Error("staging_in_flight");
  auto result =
      lifecycle::run_blocking(inv.app().runtime(), [&] { return rollforward_blocking(staging, device, start); });
  // A set poisoned meanwhile keeps the key: nothing better can be done with it.
  (void)preserve::in_flight_remove(in_flight, staging);
  // The job's status is looked at only now, so that a failed roll-forward also gives up its
  // in-flight entry.
  QM_TRY(result.status());
  return shell::json_reply(*result);
}

// ---- reclaim ----

bool thirteen_digits(std::string_view s) {
  return s.size() == 13 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts only a destination of the form `<vault>/.trash/migtemp_pvs_<13 digits>_<13 digits>`,
// where the vault is also the staging folder's parent. The caller therefore cannot have a folder
// moved to any other place or name.
Status check_reclaim_paths(const std::string& staging, const std::string& dest) {
  QM_TRY(staging_name_parts(staging).status());
  auto name = final_path_name(dest);
  if (!name) return Status::Error("invalid_reclaim_path");
  constexpr std::string_view kPrefix = "migtemp_pvs_";
  if (!name->starts_with(kPrefix)) return Status::Error("invalid_reclaim_name");
  std::string_view rest = std::string_view(*name).substr(kPrefix.size());
  // The split is at the first underscore, so a further one falls into the second part and fails
  // the digit test. For "migtemp_pvs_1234567890123_1234567890124" the rest has 27 characters and
  // `cut` is 13.
  const auto cut = rest.find('_');
  if (cut == std::string_view::npos || !thirteen_digits(rest.substr(0, cut)) ||
      !thirteen_digits(rest.substr(cut + 1))) {
    return Status::Error("invalid_reclaim_name");
  }
  const std::string trash = os::parent_of(dest);
  if (trash.empty() || final_path_name(trash) != ".trash") return Status::Error("invalid_reclaim_path");
  // The comparison uses the folder above `.trash`, because `.trash` itself may not exist until
  // reclaim_blocking creates it.
  const std::string staging_parent = os::parent_of(staging), trash_parent = os::parent_of(trash);
  if (staging_parent.empty() || trash_parent.empty() || !same_existing_folder(staging_parent, trash_parent)) {
    return Status::Error("reclaim_outside_vault");
  }
  return Status::Ok();
}

// Removes the staging folder entry by entry; links are removed, never followed. The folder
// itself is opened without following a link in its place, and each entry's tree goes
// through its descriptor, so a staging name swapped for a link leads nowhere.
Status delete_staging_copy(const std::string& staging) {
  auto folder = os::ConfinedDir::open(os::parent_of(staging), os::file_name(staging), os::MissingFolders::kRefuse);
  if (!folder.ok()) return os::status_from_errno(folder.error());
  QM_ASSIGN_OR_RETURN(std::vector<std::string> names, os::list_dir(folder->path_of("")));
  for (const auto& name : names) {
    QM_TRY(os::fault_point("preserve.reclaim.delete"));
    // An entry that has vanished since the listing is as good as removed.
    if (int err = folder->remove_tree(name); err != 0 && err != ENOENT) return os::status_from_errno(err, "remove");
  }
  // rmdir takes only an empty folder, so an entry added after the listing makes this fail and is
  // not lost unseen.
  if (int err = os::rmdir_errno(staging); err != 0) return os::status_from_errno(err);
  return os::fsync_dir(os::parent_of(staging));
}

// Tries three things in order: refuse an unfinished commit, delete a copy whose encrypted source
// is still present, and otherwise move the folder to the trash.
Result<std::string> reclaim_blocking(const std::string& staging, const std::string& dest,
                                     const std::optional<std::string>& device) {
  auto beat = read_heartbeat_file(staging);
  // When the caller gives no device id, the commit is treated as this installation's own, which is
  // the cautious reading.
  if (beat && beat->phase == "committing" && beat->direction == "remove" &&
      (!device || beat->device_install_id == device)) {
    // This installation's unfinished commit: only roll-forward may take it, unless the
    // final folder is already there.
    auto parts = staging_name_parts(staging);
    const std::string parent = os::parent_of(staging);
    // With the final folder present, roll-forward would only answer "final-name-exists", so
    // reclaiming is allowed. A staging name that cannot be parsed leaves this unknown and is
    // refused.
    if (!parts.ok() || parent.empty() || !os::exists(os::join(parent, parts->first))) {
      return Status::Error("staging_committing");
    }
  }
  // A deletion that fails partway is not reported. What is left of the folder goes on to the move
  // below.
  if (encrypted_source_present(staging, read_heartbeat_file(staging), device) && delete_staging_copy(staging).ok()) {
    return std::string("deleted");
  }
  const std::string trash = os::parent_of(dest);
  if (int err = os::create_dirs_errno(trash); err != 0) return Status::Error(os::error_text(err));
  // The move never replaces, so an earlier item in the trash under the same name survives and is
  // reported with its own text.
  if (int err = move_file_ex(staging, dest, kMoveNoReplace); err != 0) {
    if (os::is_exists(err)) return Status::Error("reclaim_dest_exists");
    return Status::Error("reclaim_failed: " + os::error_text(err));
  }
  (void)os::fsync_dir(trash);
  (void)os::fsync_dir(os::parent_of(staging));
  return std::string("moved");
}

Reply reclaim_staging_dir(Invocation& inv) {
  QM_PATH_ARG(std::string, staging, inv, "stagingPath");
  QM_PATH_ARG(std::string, dest, inv, "destPath");
  QM_OPT_ARG(std::string, device, inv, "deviceInstallId");
  QM_TRY(check_reclaim_paths(staging, dest));
  auto held = preserve::in_flight_has(inv.state<preserve::MigrationInFlight>(), staging);
  if (!held.ok()) return db::poisoned_lock_error();
  if (*held) return Status::Error("staging_in_flight");
  if (preserve_staging_in_use(staging)) return Status::Error("staging_in_session");
  QM_ASSIGN_OR_RETURN(std::string outcome, lifecycle::run_blocking(inv.app().runtime(), [&] {
                        return reclaim_blocking(staging, dest, device);
                      }));
  return json::dump(Json(outcome));
}

}  // namespace

// Decides whether a staging copy may be deleted outright, by looking in the vault for a folder
// whose fingerprint equals the one noted in the heartbeat. Each doubtful case answers false, which
// sends the copy to the trash instead.
bool encrypted_source_present(const std::string& staging, const std::optional<records::HeartbeatFile>& beat,
                              const std::optional<std::string>& device_install_id) {
  if (!beat || beat->direction != "remove") return false;
  // A heartbeat without a phase is accepted like one in "staging"; any other phase rules deletion
  // out.
  if (beat->phase && *beat->phase != "staging") return false;
  // Both ids must be present, non-empty and equal. Unlike in reclaim_blocking, a missing device id
  // counts against the match, since here a match leads to deletion.
  if (!beat->device_install_id || !device_install_id || device_install_id->empty() ||
      *beat->device_install_id != *device_install_id) {
    return false;
  }
  const auto& fingerprint = beat->source_fingerprint;
  if (!fingerprint || fingerprint->size() < 4 || !fingerprint->starts_with("enc:")) return false;
  const std::string vault = os::parent_of(staging);
  auto names = os::list_dir(vault);
  if (!names.ok()) return false;
  const auto own = final_path_name(staging);
  for (const auto& name : *names) {
    // The copy itself, other staging folders and the trash must not pass for the source.
    if (name == own || !records::is_valid_utf8(name) || name.starts_with(".pvstage_") || name == ".trash") continue;
    const std::string path = os::join(vault, name);
    auto st = os::lstat_path(path);
    // lstat does not follow links, so a link to a notebook elsewhere is not taken for a source
    // that stands in this vault.
    if (!st.ok() || !st->is_dir || st->is_link) continue;
    if (source_notebook_fingerprint(path) == fingerprint) return true;
  }
  return false;
}

void register_leftover_staging_commands(shell::CommandTable& table) {
  table.add_async("notebookinfo_write_preserved", notebookinfo_write_preserved);
  table.add_async("preserve_rollforward_finalize", rollforward_finalize);
  table.add_async("preserve_reclaim_staging_dir", reclaim_staging_dir);
}

}  // namespace quillmar::preserve
