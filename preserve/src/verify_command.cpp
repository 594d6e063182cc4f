/*
 * Checks that an encrypted staging copy decrypts under its destination's key and records success
 * on the session. A preparation step turns session state into a plan of paths and notebook
 * references. The handler resolves the keys for that plan, checks the folder on a blocking runtime
 * and marks the session only when no failure was counted. The staging write count is read before
 * that walk and handed to the marking step afterwards, so the order of those steps matters.
 */
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/platform/files.h"
#include "quillmar/preserve/session_clock.h"
#include "quillmar/preserve/session_keys.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/preserve/staging_dirs.h"
#include "quillmar/preserve/staging_marks.h"
#include "quillmar/preserve/staging_verify.h"

namespace quillmar::preserve {
namespace {

using crypto::SecretBytes;
using shell::Invocation;
using shell::Reply;

struct StagingVerifyPlan {
  std::string staging_path;
  records::NotebookRef dest;
  // Empty for a plain source, in which case there is no second key to compare or to pass to the
  // tree check.
  std::optional<records::NotebookRef> source;
};

Result<StagingVerifyPlan> prepare_staging_verify(const std::string& session_id, SessionNow now,
                                                 const KeyStillRegistered& key_registered,
                                                 const LeaseStillHeld& lease_held) {
  if (auto reason = preserve_session_check_state(session_id, now, key_registered, lease_held)) {
    return Status::Error(*reason);
  }
  // The flag, path and ids below come from this one snapshot, so they belong to the same moment of
  // the session.
  QM_ASSIGN_OR_RETURN(PreserveSession s, preserve_session_snapshot(session_id));
  if (!s.dest_encrypted) return Status::Error("verify_dest_not_encrypted");
  if (!s.staging_path) return Status::Error(kStagingNotRegistered);
  auto name = final_path_name(*s.staging_path);
  if (!name) return Status::Error("invalid_staging_path");
  // Only the fact that the name parses matters here. Names are tested before the disk, so a badly
  // named path is refused as such even when no folder exists there.
  if (!parse_staging_dir_name(*name)) return Status::Error("invalid_staging_name");
  if (!os::is_dir(*s.staging_path)) return Status::Error("staging_missing");
  // Either sameness means the copy would be checked against the source itself.
  if (*s.staging_path == s.source.notebook_path || s.dest_notebook_id == s.source.notebook_id) {
    return Status::Error("verify_dest_is_source");
  }
  // Pairs the destination's id with the staging path: the key belongs to the destination, but the
  // bytes still lie in staging.
  StagingVerifyPlan plan{*s.staging_path, {*s.staging_path, s.dest_notebook_id, true}, std::nullopt};
  if (s.source.encrypted) plan.source = s.source;
  return plan;
}

// The 32 key bytes of an encrypted reference.
Result<SecretBytes> key_for_ref(keys::NotebookKeyIndex& index, const records::NotebookRef& ref) {
  // A failed lookup returns its own error, while a lookup that succeeds without a key text becomes
  // kKeyUnresolved.
  QM_ASSIGN_OR_RETURN(OptionalKeyText text, resolve_notebook_key_for_ref(index, ref));
  if (!text) return Status::Error(keys::kKeyUnresolved);
  return decode_master_key(*text);
}

Reply verify_staging_decrypt(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  auto& index = inv.state<keys::NotebookKeyIndex>();
  auto& pool = inv.state<db::NoteDbPool>();
  QM_ASSIGN_OR_RETURN(
      StagingVerifyPlan plan,
      prepare_staging_verify(
          session_id, read_clock(), [&index](const std::string& id) { return key_still_registered(index, id); },
          [&pool](const std::string& path, const std::string& token) { return lease_still_held(pool, path, token); }));
  QM_ASSIGN_OR_RETURN(PreserveSession snapshot, preserve_session_snapshot(session_id));
  // Must be read before the walk; a count read afterwards would also include writes made while
  // files were being checked.
  const std::uint64_t start_count = snapshot.staging_write_count;

  QM_ASSIGN_OR_RETURN(SecretBytes dest_key, key_for_ref(index, plan.dest));
  std::optional<SecretBytes> source_key;
  if (plan.source) {
    QM_ASSIGN_OR_RETURN(SecretBytes key, key_for_ref(index, *plan.source));
    // With equal keys, data still encrypted for the source would also decrypt as the
    // destination's, so the check would prove nothing.
    if (crypto::constant_time_equal(key, dest_key)) {
      return Status::Error("staging_verify_failed: dest-key-equals-source-key");
    }
    source_key = std::move(key);
  }
  std::optional<std::string> source_id;
  if (plan.source) source_id = plan.source->notebook_id;

  QM_ASSIGN_OR_RETURN(StagingDecryptVerifyStats stats,
                      lifecycle::run_blocking(inv.app().runtime(), [&]() -> Result<StagingDecryptVerifyStats> {
                        if (auto reason = check_staging_notebookinfo_key(plan.staging_path, dest_key)) {
                          return Status::Error("staging_verify_failed: " + *reason);
                        }
                        std::optional<crypto::ByteView> source_view;
                        if (source_key) source_view = source_key->view();
                        return verify_staging_tree(plan.staging_path, dest_key, source_view, [&] {
                          return preserve_heartbeat_watchdog(session_id, index, plan.dest.notebook_id, source_id);
                        });
                      }));
  // Here the walk finished but counted failures; a walk that could not finish has already returned
  // above. Neither reaches the mark.
  if (stats.failure_count > 0) return Status::Error(format_verify_failures(stats));
  QM_TRY(mark_staging_verified(session_id, start_count));
  return shell::json_reply(stats);
}

}  // namespace

void register_staging_verify_commands(shell::CommandTable& table) {
  table.add_async("preserve_verify_staging_decrypt", verify_staging_decrypt);
}

}  // namespace quillmar::preserve
