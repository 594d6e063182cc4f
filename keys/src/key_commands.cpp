// The key commands, all asynchronous but the PIN check: creating a notebook key,
// unlocking by password or recovery key (plain, against candidate wraps, and with the
// superseded check), changing the password, reissuing the recovery key, testing password
// candidates, the lineage MAC, revoking after a key mismatch, and the PIN hash. Each
// handler reads its arguments in their declared order, applies the cheap guards, hands
// Argon2id to the blocking pool with no lock held, and registers in its own task afterwards.
#include <fmt/core.h>

#include "command_support.h"
#include "quillmar/keys/candidates.h"
#include "quillmar/keys/commands.h"
#include "quillmar/keys/lineage.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/keys/pin_hash.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/platform/clock.h"

namespace quillmar::keys {
namespace {

using shell::Invocation;
using shell::Reply;
using Blobs = std::vector<EncryptedBlob>;
using Recheck = records::KeyWrapLineageRecheck;

constexpr char kWrongPassword[] = "パスワードが正しくありません";
constexpr char kWrongRecoveryKey[] = "リカバリーキーが正しくありません";

// Writes the text as a JSON string literal, for replies that are a single string and not an
// object.
Reply json_string_reply(const std::string& text) {
  std::string reply;
  json::write_string(reply, text);
  return reply;
}

// Creates the key material on the blocking pool, then registers it for the calling window in this
// task. Registration also receives the pending display registry, and its result is what the caller
// gets back.
Reply create_key(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes password, secret_arg(inv, "password"));
  QM_TRY(check_notebook_id(notebook_id));
  auto& pending = inv.state<PendingRecoveryDisplay>();
  // Asked before the costly derivation, so that a window which cannot take another recovery
  // display is turned away without spending Argon2id time or creating a key that could not be
  // registered.
  QM_TRY(precheck_pending_recovery(pending, inv.window_label()));
  QM_ASSIGN_OR_RETURN(NotebookKeyMaterial material,
                      shell::run_blocking_step(inv, kKeyGenerationFailed, [&]() -> Result<NotebookKeyMaterial> {
                        // Moving the password into the step makes the step's local its owner, so
                        // it is wiped when the step ends and not when the whole command does. The
                        // other handlers here that use a blocking step do the same.
                        SecretBytes pw = std::move(password);
                        auto made = create_notebook_key_material(pw);
                        if (made.ok()) return made;
                        // The detailed reason goes to the diagnostic output only; the caller
                        // receives the fixed code, the same one that kKeyGenerationFailed gives
                        // for an exception.
                        fmt::print(stderr, "[create_and_register_notebook_key] key material failed: {}\n",
                                   made.status().message());
                        return Status::Error("key_generation_failed");
                      }));
  QM_ASSIGN_OR_RETURN(
      CreatedNotebookKey created,
      register_created_notebook_key(key_state_of(inv), pending, notebook_id, std::move(material), inv.window_label()));
  return shell::json_reply(created);
}

// notebookId, password, saltHex, argon2Params: how every password command's arguments begin.
struct PasswordHead {
  std::string notebook_id;
  SecretBytes password;
  std::string salt_hex;
  Argon2Params params;
};
// The first argument that fails to read ends the function, so the order decides which error a call
// with several bad arguments reports. Keep it the same as the order in which the command declares
// them.
Result<PasswordHead> read_password_head(Invocation& inv) {
  PasswordHead h;
  QM_ASSIGN_OR_RETURN(h.notebook_id, inv.arg<std::string>("notebookId"));
  QM_ASSIGN_OR_RETURN(h.password, secret_arg(inv, "password"));
  QM_ASSIGN_OR_RETURN(h.salt_hex, inv.arg<std::string>("saltHex"));
  QM_ASSIGN_OR_RETURN(h.params, inv.arg<Argon2Params>("argon2Params"));
  return h;
}

// verifyBlob, accept, checkOnly, lineageRecheck: the wraps of the candidate commands.
struct CandidateArgs {
  EncryptedBlob verify_blob;
  Blobs accept;
  Blobs check_only;
  // Empty when the caller sends no lineageRecheck, which is allowed; the other three arguments are
  // required.
  std::optional<Recheck> recheck;
};
// Continues where read_password_head or the recovery arguments stop, so it must be called after
// them to keep the declared order of errors.
Result<CandidateArgs> read_candidate_args(Invocation& inv) {
  CandidateArgs c;
  QM_ASSIGN_OR_RETURN(c.verify_blob, inv.arg<EncryptedBlob>("verifyBlob"));
  QM_ASSIGN_OR_RETURN(c.accept, inv.arg<Blobs>("accept"));
  QM_ASSIGN_OR_RETURN(c.check_only, inv.arg<Blobs>("checkOnly"));
  QM_ASSIGN_OR_RETURN(c.recheck, inv.optional_arg<Recheck>("lineageRecheck"));
  return c;
}
// The limit applies to both lists together, since each wrap in either costs an opening attempt: 3
// to accept and 2 to check count as 5.
Status check_candidate_guards(const std::string& notebook_id, const CandidateArgs& c) {
  QM_TRY(check_notebook_id(notebook_id));
  return check_candidate_count(c.accept.size() + c.check_only.size());
}

// Unwraps one password wrap and registers the resulting key for the calling window. Nothing is
// registered unless the unwrap, which is also given the verify blob, succeeds; the reply is null,
// so the key itself does not go back to the page.
Reply unlock_password(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(PasswordHead h, read_password_head(inv));
  QM_ARG(EncryptedBlob, wrap, inv, "passwordWrappedKey");
  QM_ARG(EncryptedBlob, verify_blob, inv, "verifyBlob");
  QM_TRY(check_notebook_id(h.notebook_id));
  // The cost parameters come from the caller, so they are checked before any work is handed to the
  // blocking pool.
  QM_TRY(check_argon2_params(h.params));
  // The lambda borrows the handler's locals by reference. That holds because the handler waits
  // here for the step's result before it goes on.
  QM_ASSIGN_OR_RETURN(SecretBytes key_hex, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes pw = std::move(h.password);
                        return unwrap_master_key_by_password(h.salt_hex, pw, wrap, verify_blob, h.params);
                      }));
  QM_TRY(register_notebook_key(key_state_of(inv), h.notebook_id, crypto::as_text(key_hex), inv.window_label()));
  return shell::null_reply();
}

// The same path as unlock_password with the recovery key in place of the password. There are no
// Argon2 parameters to read or check.
Reply unlock_recovery(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes display, secret_arg(inv, "recoveryKeyDisplay"));
  QM_ARG(EncryptedBlob, wrap, inv, "recoveryWrappedKey");
  QM_ARG(EncryptedBlob, verify_blob, inv, "verifyBlob");
  QM_TRY(check_notebook_id(notebook_id));
  QM_ASSIGN_OR_RETURN(SecretBytes key_hex, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes text = std::move(display);
                        return unwrap_master_key_by_recovery_key(text, wrap, verify_blob);
                      }));
  QM_TRY(register_notebook_key(key_state_of(inv), notebook_id, crypto::as_text(key_hex), inv.window_label()));
  return shell::null_reply();
}

// Tries several wraps with one password. The accept list is first narrowed by lineage, and then
// the blocking step does the derivation and the openings. finish_candidate_unlock turns the
// outcome into a registration and a result, or into the wrong-password text.
Reply unlock_password_candidates(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(PasswordHead h, read_password_head(inv));
  QM_ASSIGN_OR_RETURN(CandidateArgs c, read_candidate_args(inv));
  QM_TRY(check_candidate_guards(h.notebook_id, c));
  // The narrowed list must go both to the unwrap and to finish_candidate_unlock; passing c.accept
  // to one of them would make the outcome refer to a different list. The check-only wraps are not
  // filtered.
  auto accepted = filter_accept_candidates_by_lineage("password", c.accept, c.recheck);
  QM_TRY(check_argon2_params(h.params));
  QM_ASSIGN_OR_RETURN(CandidateOutcome outcome, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes pw = std::move(h.password);
                        return unwrap_candidates_by_password(h.salt_hex, pw, h.params, c.verify_blob, accepted,
                                                             c.check_only);
                      }));
  QM_ASSIGN_OR_RETURN(auto result, finish_candidate_unlock(key_state_of(inv), h.notebook_id, inv.window_label(),
                                                           accepted, std::move(outcome), kWrongPassword));
  return shell::json_reply(result);
}

// The recovery counterpart of unlock_password_candidates: the lineage filter is told "recovery",
// and the failure text speaks of the recovery key.
Reply unlock_recovery_candidates(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes display, secret_arg(inv, "recoveryKeyDisplay"));
  QM_ASSIGN_OR_RETURN(CandidateArgs c, read_candidate_args(inv));
  QM_TRY(check_candidate_guards(notebook_id, c));
  auto accepted = filter_accept_candidates_by_lineage("recovery", c.accept, c.recheck);
  QM_ASSIGN_OR_RETURN(CandidateOutcome outcome, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes text = std::move(display);
                        return unwrap_candidates_by_recovery_key(text, c.verify_blob, accepted, c.check_only);
                      }));
  QM_ASSIGN_OR_RETURN(auto result, finish_candidate_unlock(key_state_of(inv), notebook_id, inv.window_label(), accepted,
                                                           std::move(outcome), kWrongRecoveryKey));
  return shell::json_reply(result);
}

// Splits the work differently from the plain candidate command: only the key derivation runs on
// the blocking pool, and the openings happen in superseded_check_and_register. The accept list
// goes there unfiltered, together with the lineage recheck and the caller's `newest` claim.
Reply unlock_password_superseded(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(PasswordHead h, read_password_head(inv));
  QM_ASSIGN_OR_RETURN(CandidateArgs c, read_candidate_args(inv));
  QM_ARG(records::KeyWrapNewestCheck, newest, inv, "newest");
  QM_TRY(check_candidate_guards(h.notebook_id, c));
  QM_TRY(check_argon2_params(h.params));
  QM_ASSIGN_OR_RETURN(SecretBytes kek, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes pw = std::move(h.password);
                        return derive_password_kek(h.salt_hex, pw, h.params);
                      }));
  // The literal false stands where the recovery variant passes allowSuperseded, so a password
  // caller has no argument to permit a superseded wrap.
  QM_ASSIGN_OR_RETURN(auto result, superseded_check_and_register(key_state_of(inv), inv.window_label(), h.notebook_id,
                                                                 "password", kek, c.verify_blob, c.accept, c.check_only,
                                                                 c.recheck, newest, false, kWrongPassword));
  return shell::json_reply(result);
}

// Takes allowSuperseded from the caller and passes it on, unlike the password variant. The display
// text is parsed to raw key bytes here, so malformed text fails before any wrap is opened.
Reply unlock_recovery_superseded(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes display, secret_arg(inv, "recoveryKeyDisplay"));
  QM_ASSIGN_OR_RETURN(CandidateArgs c, read_candidate_args(inv));
  QM_ARG(records::KeyWrapNewestCheck, newest, inv, "newest");
  QM_ARG(bool, allow_superseded, inv, "allowSuperseded");
  QM_TRY(check_candidate_guards(notebook_id, c));
  // No derivation: the few GCM openings run in this task.
  QM_ASSIGN_OR_RETURN(SecretBytes recovery, recovery_key_from_display(display));
  display = SecretBytes();  // wiped now, not at the end of the call
  QM_ASSIGN_OR_RETURN(auto result,
                      superseded_check_and_register(key_state_of(inv), inv.window_label(), notebook_id, "recovery",
                                                    recovery, c.verify_blob, c.accept, c.check_only, c.recheck, newest,
                                                    allow_superseded, kWrongRecoveryKey));
  return shell::json_reply(result);
}

// Rewraps the key under a new password without touching the registry: no notebook id is read and
// nothing is registered. The caller gets the new wrap and has to store it; until then the old wrap
// and password remain the ones in use. Salt and cost parameters are the same for both passwords.
Reply change_password(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(SecretBytes old_password, secret_arg(inv, "oldPassword"));
  QM_ASSIGN_OR_RETURN(SecretBytes new_password, secret_arg(inv, "newPassword"));
  QM_ARG(std::string, salt_hex, inv, "saltHex");
  QM_ARG(Argon2Params, params, inv, "argon2Params");
  QM_ARG(EncryptedBlob, wrap, inv, "passwordWrappedKey");
  QM_ARG(EncryptedBlob, verify_blob, inv, "verifyBlob");
  QM_TRY(check_argon2_params(params));
  QM_ASSIGN_OR_RETURN(EncryptedBlob new_wrap, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        // Both passwords move into the step, so neither outlives the derivations
                        // that need it.
                        SecretBytes old_pw = std::move(old_password);
                        SecretBytes new_pw = std::move(new_password);
                        return rewrap_password_key(salt_hex, old_pw, new_pw, params, wrap, verify_blob);
                      }));
  return shell::json_reply(records::ChangedPasswordWrap{std::move(new_wrap)});
}

// Issues a new recovery key for a notebook after the password has been tried on its wrap. The work
// is split in three: a check of the registries, the unwrap on the blocking pool, and the reissue
// back in this task, which uses the registries again.
Reply regenerate_recovery(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(PasswordHead h, read_password_head(inv));
  QM_ARG(EncryptedBlob, wrap, inv, "passwordWrappedKey");
  auto& index = inv.state<NotebookKeyIndex>();
  auto& pending = inv.state<PendingRecoveryDisplay>();
  // Runs ahead of the parameter check and the derivation, so a request that the registries would
  // refuse costs no Argon2id run and reports that reason first.
  QM_TRY(check_recovery_reissue(index, pending, h.notebook_id, inv.window_label()));
  QM_TRY(check_argon2_params(h.params));
  using Unwrapped = std::optional<SecretBytes>;
  // The optional keeps two results apart: an error status ends the command here, while an empty
  // value is passed on and left for reissue_recovery_key to judge.
  QM_ASSIGN_OR_RETURN(Unwrapped unwrapped,
                      shell::run_blocking_step(inv, kKeyGenerationFailed, [&]() -> Result<Unwrapped> {
                        SecretBytes pw = std::move(h.password);
                        return unwrap_master_key_with_password(pw, h.salt_hex, h.params, wrap);
                      }));
  QM_ASSIGN_OR_RETURN(RegeneratedRecoveryKey reissued,
                      reissue_recovery_key(index, pending, h.notebook_id, inv.window_label(), unwrapped));
  return shell::json_reply(reissued);
}

// Tells which of several wraps the password opens to the key already registered for the notebook.
// It registers nothing, and the reply is a position in the caller's list or null, so no key
// material is returned.
Reply check_password_candidates(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(PasswordHead h, read_password_head(inv));
  QM_ARG(Blobs, candidates, inv, "candidates");
  auto& index = inv.state<NotebookKeyIndex>();
  QM_TRY(check_candidate_count(candidates.size()));
  // Only the presence of a key matters at this point: without one there is nothing to compare
  // with, and the call ends before the derivation.
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> registered, notebook_key_hex(index, h.notebook_id));
  if (!registered) return Status::Error(kKeyUnresolved);
  // Released now so that this copy of the key does not sit in memory during the slow derivation.
  // match_registered_candidate receives the index and looks for itself afterwards, so a key
  // dropped or replaced in between is not compared from a stale copy.
  registered.reset();
  QM_TRY(check_argon2_params(h.params));
  using Opened = std::vector<std::optional<SecretBytes>>;
  QM_ASSIGN_OR_RETURN(Opened opened, shell::run_blocking_step(inv, kKeyGenerationFailed, [&]() -> Result<Opened> {
                        SecretBytes pw = std::move(h.password);
                        return unwrap_password_candidates(h.salt_hex, pw, h.params, candidates);
                      }));
  QM_ASSIGN_OR_RETURN(std::optional<std::size_t> match, match_registered_candidate(index, h.notebook_id, opened));
  // The position counts from zero: if the third candidate matches, the reply is the bare number 2.
  // Null means that none matched, which is not an error.
  return match ? Reply(std::to_string(*match)) : shell::null_reply();
}

// Produces the MAC for one field of the lineage info, using the key index. An empty result becomes
// null, so the caller must be ready for a missing MAC as well as for an error.
Reply lineage_mac(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ARG(Json, info, inv, "info");
  QM_ARG(std::string, field, inv, "field");
  // Issuing a MAC is reserved for the main window. The arguments are read first, so a malformed
  // call from another window reports its argument error and not "not_main".
  if (inv.window_label() != "main") return Status::Error("not_main");
  QM_ASSIGN_OR_RETURN(std::optional<std::string> mac,
                      compute_key_wrap_lineage_mac(inv.state<NotebookKeyIndex>(), notebook_id, info, field));
  return mac ? json_string_reply(*mac) : shell::null_reply();
}

// The verdict is an ordinary reply in text form, including one that rejects the MAC; an error
// means that the check itself could not be carried out. Callers must therefore compare the text
// and not just look for success.
Reply verify_lineage(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ARG(Json, info, inv, "info");
  QM_ARG(std::string, field, inv, "field");
  QM_ASSIGN_OR_RETURN(LineageVerdict verdict,
                      check_key_wrap_lineage_mac(inv.state<NotebookKeyIndex>(), notebook_id, info, field));
  return json_string_reply(lineage_verdict_text(verdict));
}

// Revokes a key only on the strength of a recent mismatch verdict for this notebook and path. The
// verdict is used up before the revocation, so if revoke_notebook_key then fails, a new verdict
// has to be recorded before another try.
Reply revoke_after_mismatch(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  // A monotonic reading, because the verdict's age is a difference from its recorded monotonic
  // time; wall-clock time would jump when the system clock is set.
  std::int64_t now = os::clock().mono_nanos();
  QM_TRY(revoke_key_after_mismatch(inv.state<KeyMismatchVerdicts>(), notebook_path, notebook_id, now));
  QM_ASSIGN_OR_RETURN(bool revoked, revoke_notebook_key(inv.state<NotebookKeyIndex>(), inv.state<MasterKeyBytesCache>(),
                                                        targets_of(inv.app()), notebook_id));
  // Sessions are marked before the event goes out, so windows reacting to it find them marked
  // already. When nothing was revoked there is neither marking nor event, and the reply is false.
  if (revoked) {
    mark_preserve_sessions_of_notebook(notebook_id);
    Json payload = Json::object();
    payload["notebookId"] = notebook_id;
    inv.app().emit_all("notebook-key-revoked", json::dump(payload));
  }
  return std::string(revoked ? "true" : "false");
}

// Hashing is slow by design, so it runs on the blocking pool. The application handle goes along
// because hash_pin works with state kept there, not with the PIN alone.
Reply hash_pin_command(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(SecretBytes pin, secret_arg(inv, "pin"));
  QM_ASSIGN_OR_RETURN(std::string hash, shell::run_blocking_step(inv, kTaskFailed, [&] {
                        SecretBytes text = std::move(pin);
                        return hash_pin(inv.app(), text);
                      }));
  return json_string_reply(hash);
}

// Synchronous, as the interface calls it: the hash runs on the dispatching thread with no
// shared lock held (the salt lock is released before hashing).
Reply verify_pin_command(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(SecretBytes pin, secret_arg(inv, "pin"));
  QM_ARG(std::string, stored_hash, inv, "storedHash");
  QM_ASSIGN_OR_RETURN(bool same, verify_pin(inv.app(), pin, stored_hash));
  // A wrong PIN is the reply false; an error status means that the comparison could not be made.
  return std::string(same ? "true" : "false");
}

}  // namespace

// Called from register_keys_commands, so both groups end up in one table. Handlers that wait on
// the blocking pool must be added with add_async, since a synchronous command occupies the
// dispatching thread until it returns.
void register_key_unlock_commands(shell::CommandTable& table) {
  table.add_async("create_and_register_notebook_key", key_command(create_key));
  table.add_async("unlock_with_password_and_register", key_command(unlock_password));
  table.add_async("unlock_with_password_candidates_and_register", key_command(unlock_password_candidates));
  table.add_async("unlock_with_password_superseded_check_and_register", key_command(unlock_password_superseded));
  table.add_async("unlock_with_recovery_key_and_register", key_command(unlock_recovery));
  table.add_async("unlock_with_recovery_key_candidates_and_register", key_command(unlock_recovery_candidates));
  table.add_async("unlock_with_recovery_key_superseded_check_and_register", key_command(unlock_recovery_superseded));
  table.add_async("change_notebook_password", key_command(change_password));
  table.add_async("regenerate_recovery_key_by_notebook", key_command(regenerate_recovery));
  table.add_async("check_password_key_wrap_candidates", key_command(check_password_candidates));
  table.add_async("key_wrap_lineage_mac", key_command(lineage_mac));
  table.add_async("verify_key_wrap_lineage_mac", key_command(verify_lineage));
  table.add_async("notes_db_revoke_key_after_mismatch", key_command(revoke_after_mismatch));
  table.add_async("hash_pin_argon2", key_command(hash_pin_command));
  table.add_sync("verify_pin_argon2", key_command(verify_pin_command));
}

}  // namespace quillmar::keys
