#pragma once
// Recovery-key display texts parked for one window until it takes them: a one-time token
// per text, limits on how many may wait (20 in all, 5 per window, 3 issued per window per
// minute), and two bounds that keep a secret from waiting forever: an item expires
// kPendingRecoveryLifetime after it was issued, and the items of a window are dropped when
// that window is destroyed, so a later window that reuses the label never sees them.
// Times are monotonic nanoseconds from os::clock(). Every routine holds the state's one
// mutex for its whole run; a poisoned lock is the error "mutex poisoned: PendingRecoveryDisplay".
// Thread safety: any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/keys/key_state.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

inline constexpr std::int64_t kPendingRecoveryLifetimeNanos = 10LL * 60 * 1000 * 1000 * 1000;

// The limit codes, checked in order: "pending_recovery_limit", "pending_recovery_limit_window",
// "pending_recovery_limit_rate". Prunes the window's issue history (and expired items).
Status check_pending_recovery_limits(PendingRecoveryDisplay::State& state, const std::string& window, std::int64_t now);
// Parks the display for the window; the token, or a limit code (the text is wiped then).
Result<std::string> pending_recovery_issue_token(PendingRecoveryDisplay::State& state, const std::string& window,
                                                 const std::string& notebook_id, SecretBytes display, std::int64_t now);

// Locking forms used by the commands.
Status precheck_pending_recovery(PendingRecoveryDisplay& pending, const std::string& window);
Result<std::string> issue_pending_recovery(PendingRecoveryDisplay& pending, const std::string& window,
                                           const std::string& notebook_id, SecretBytes display);
// "pending_recovery_not_found", "pending_recovery_window_mismatch",
// "pending_recovery_notebook_mismatch" (the item stays on a mismatch).
Result<SecretBytes> take_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token,
                                          const std::string& notebook_id, const std::string& window);
// False for an unknown token; "pending_recovery_window_mismatch" for another window's item.
Result<bool> discard_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token,
                                      const std::string& window);
// Withdraws an item just issued, whoever holds it.
Status withdraw_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token);

struct PendingRecoveryRow {
  std::string token;
  std::string notebook_id;
  std::uint64_t minutes_ago = 0;
};
// The window's items, oldest issue first.
Result<std::vector<PendingRecoveryRow>> list_pending_recovery(PendingRecoveryDisplay& pending,
                                                              const std::string& window);

// Drops every item of a destroyed window.
Status forget_window_recovery_displays(PendingRecoveryDisplay& pending, const std::string& window);

}  // namespace quillmar::keys
