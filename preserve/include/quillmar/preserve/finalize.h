#pragma once
// Finalize of a staging copy: the readiness test, the rename loops and the judgement of a
// rename that reported a failure, shared by finalize and roll-forward.
//
// On Linux a rename is retried for EACCES, EPERM, EBUSY and ETXTBSY; EEXIST and ENOTEMPTY
// mean the final name exists; every other errno is not retried. Linux never refuses a
// folder rename because files inside it are open, so the retry path is reached only
// through the fault point "preserve.finalize.rename" (each attempt; an armed errno fails
// it as the rename would). Crash points: "preserve.finalize.before_rename" and
// "preserve.finalize.after_rename".
//
// The pauses of the finalize loop are counted from its first retryable failure (attempts
// planned at +200, +600, +1400, +3000, +6000 ms and then every 5000 ms), so a slow attempt
// does not stretch the schedule; the loop gives up once more than 59,999 ms have passed.
// Thread safety: plain file work on the calling thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmar/platform/os_error.h"
#include "quillmar/preserve/session_clock.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::preserve {

inline constexpr std::uint64_t kFinalizeLimitMs = 60000;

// The first rule a staging copy breaks, as "staging_not_ready: ...": ".migrating" or
// ".pvheartbeat.tmp" present, a ".pvheartbeat" that is not readable with phase
// "committing" (or any heartbeat when `require_committing` is false), notes.db or
// .notebookinfo missing, a clone file or companion left, a notes.db-wal that is not empty.
Status check_staging_ready(const std::string& staging, bool require_committing);

struct FinalizeRenameError {
  enum class Kind { kAlreadyExists, kRetriesExhausted, kOther, kCancelled, kAborted };
  Kind kind = Kind::kOther;
  int code = 0;      // kRetriesExhausted: the errno
  std::string text;  // kOther: the system's text; kAborted: the reason
  // "AlreadyExists", "RetriesExhausted(16)", "Other(\"...\")", "Cancelled", "Aborted(\"...\")".
  std::string debug_form() const;
};

// One rename attempt: 0, or the errno it failed with.
using RenameAttempt = std::function<int()>;

// Retries with the finalize schedule. `Hooks` gives elapsed_ms, poll, sleep_until and
// on_waiting (FinalizeWaitHooks in the program).
template <class Hooks>
std::variant<std::uint32_t, FinalizeRenameError> rename_with_backoff(const RenameAttempt& attempt, const Hooks& hooks) {
  static constexpr std::uint64_t kPauses[] = {200, 400, 800, 1600, 3000};
  std::optional<std::uint64_t> first_failure;
  std::uint64_t planned = 0;  // the next attempt's time, from the first failure
  for (std::uint32_t failed = 0;; ++failed) {
    const int err = attempt();
    if (err == 0) return failed + 1;
    const auto kind = os::classify(err);
    if (kind == os::ErrorClass::kExists) return FinalizeRenameError{FinalizeRenameError::Kind::kAlreadyExists};
    if (kind != os::ErrorClass::kRetryable) {
      return FinalizeRenameError{FinalizeRenameError::Kind::kOther, err, os::error_text(err)};
    }
    const std::uint64_t now = hooks.elapsed_ms();
    if (!first_failure) {
      first_failure = now;
      hooks.on_waiting(kFinalizeLimitMs);
    }
    const std::uint64_t since = now > *first_failure ? now - *first_failure : 0;
    if (since > kFinalizeLimitMs - 1) return FinalizeRenameError{FinalizeRenameError::Kind::kRetriesExhausted, err};
    planned += failed < 5 ? kPauses[failed] : 5000;
    const std::uint64_t due = *first_failure + planned;
    if (due > now) hooks.sleep_until(due);
    FinalizePoll p = hooks.poll();
    if (p.kind == FinalizePoll::Kind::kCancelled) return FinalizeRenameError{FinalizeRenameError::Kind::kCancelled};
    if (p.kind == FinalizePoll::Kind::kAborted) {
      return FinalizeRenameError{FinalizeRenameError::Kind::kAborted, 0, std::move(p.reason)};
    }
  }
}

// Roll-forward's loop: at most 6 attempts, pausing 200, 400, 800, 1600 and 3000 ms through
// `pause`; no event, no cancel, no time limit.
std::variant<std::uint32_t, FinalizeRenameError> rename_with_short_retries(
    const RenameAttempt& attempt, const std::function<void(std::chrono::milliseconds)>& pause);

// The answer after a failed rename: none when this session's copy is in place (the marker
// names it), else the error text.
std::optional<std::string> decide_unfinished_finalize(const FinalizeRenameError& error, bool staging_exists,
                                                      bool final_exists,
                                                      const std::optional<std::string>& marker_session_id,
                                                      const std::string& session_id);

// The "sessionId" string member of a JSON text; none for anything else.
std::optional<std::string> json_session_id(std::string_view text);

// preserve_finalize_notebook and preserve_finalize_cancel.
void register_finalize_commands(shell::CommandTable& table);

}  // namespace quillmar::preserve
