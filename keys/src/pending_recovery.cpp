/*
 * Keeps recovery displays for a single pickup, each under a random token and bound to one window
 * and notebook. Issuing checks the limits and stores the secret; taking moves it out and erases
 * the item. No timer runs here: expired items are dropped when the limits are checked or an item
 * is taken, discarded or listed. The two functions that receive a State directly rely on the
 * caller holding its lock.
 */
#include "quillmar/keys/pending_recovery.h"

#include <algorithm>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {
namespace {

constexpr std::size_t kMaxItems = 20;
constexpr std::size_t kMaxItemsPerWindow = 5;
constexpr std::size_t kMaxIssuesPerMinute = 3;
constexpr std::int64_t kMinuteNanos = 60LL * 1000 * 1000 * 1000;

// Several callers read the clock before they wait for the lock, so an item may be stamped later
// than now. Such a negative age counts as 0.
std::int64_t elapsed(std::int64_t since, std::int64_t now) { return std::max<std::int64_t>(0, now - since); }

void drop_expired(PendingRecoveryDisplay::State& state, std::int64_t now) {
  std::erase_if(state.items, [&](const auto& kv) {
    // An item exactly as old as the lifetime is already expired.
    return elapsed(kv.second.created_mono_nanos, now) >= kPendingRecoveryLifetimeNanos;
  });
}

std::int64_t now_nanos() { return os::clock().mono_nanos(); }

}  // namespace

Status check_pending_recovery_limits(PendingRecoveryDisplay::State& state, const std::string& window,
                                     std::int64_t now) {
  drop_expired(state, now);
  auto hist = state.issue_times.find(window);
  if (hist != state.issue_times.end()) {
    // Times are appended in clock order, so the oldest is in front. After issues at 0, 10 and 20
    // seconds a fourth is refused at 59 and allowed at 60, when the first drops out.
    auto& times = hist->second;
    while (!times.empty() && elapsed(times.front(), now) >= kMinuteNanos) times.erase(times.begin());
    // Keeps no history for idle windows. It invalidates hist, hence the second lookup below.
    if (times.empty()) state.issue_times.erase(hist);
  }
  if (state.items.size() >= kMaxItems) return Status::Error("pending_recovery_limit");
  std::size_t mine = std::count_if(state.items.begin(), state.items.end(),
                                   [&](const auto& kv) { return kv.second.window_label == window; });
  if (mine >= kMaxItemsPerWindow) return Status::Error("pending_recovery_limit_window");
  auto again = state.issue_times.find(window);
  if (again != state.issue_times.end() && again->second.size() >= kMaxIssuesPerMinute) {
    return Status::Error("pending_recovery_limit_rate");
  }
  return Status::Ok();
}

Result<std::string> pending_recovery_issue_token(PendingRecoveryDisplay::State& state, const std::string& window,
                                                 const std::string& notebook_id, SecretBytes display,
                                                 std::int64_t now) {
  QM_TRY(check_pending_recovery_limits(state, window, now));  // `display` wipes itself on the way out
  std::string token = os::random_hex(16);
  PendingRecoveryDisplay::Item item;
  item.display = std::move(display);
  item.window_label = window;
  item.notebook_id = notebook_id;
  item.created_mono_nanos = now;
  // Tokens are random, so seq is what preserves issue order for list_pending_recovery.
  item.seq = state.next_seq++;
  // Counts toward the rate even if the item is soon taken or discarded.
  state.issue_times[window].push_back(now);
  state.items.insert_or_assign(token, std::move(item));
  return token;
}

Status precheck_pending_recovery(PendingRecoveryDisplay& pending, const std::string& window) {
  std::int64_t now = now_nanos();
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  // Reserves nothing, so issue_pending_recovery checks again and can still refuse.
  return check_pending_recovery_limits(*g, window, now);
}

Result<std::string> issue_pending_recovery(PendingRecoveryDisplay& pending, const std::string& window,
                                           const std::string& notebook_id, SecretBytes display) {
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  // The clock is read under the lock, which keeps issue_times ascending.
  return pending_recovery_issue_token(*g, window, notebook_id, std::move(display), now_nanos());
}

Result<SecretBytes> take_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token,
                                          const std::string& notebook_id, const std::string& window) {
  std::int64_t now = now_nanos();
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  drop_expired(*g, now);
  auto it = g->items.find(token);
  if (it == g->items.end()) return Status::Error("pending_recovery_not_found");
  // A wrong window or notebook leaves the item in place for its owner.
  if (it->second.window_label != window) return Status::Error("pending_recovery_window_mismatch");
  if (it->second.notebook_id != notebook_id) return Status::Error("pending_recovery_notebook_mismatch");
  SecretBytes out = std::move(it->second.display);
  g->items.erase(it);
  return out;
}

Result<bool> discard_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token,
                                      const std::string& window) {
  std::int64_t now = now_nanos();
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  drop_expired(*g, now);
  auto it = g->items.find(token);
  // Unknown or expired is not an error here, unlike in take_pending_recovery.
  if (it == g->items.end()) return false;
  if (it->second.window_label != window) return Status::Error("pending_recovery_window_mismatch");
  g->items.erase(it);
  return true;
}

Status withdraw_pending_recovery(PendingRecoveryDisplay& pending, const std::string& token) {
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  // No window is checked, and an absent token is fine.
  g->items.erase(token);
  return Status::Ok();
}

Result<std::vector<PendingRecoveryRow>> list_pending_recovery(PendingRecoveryDisplay& pending,
                                                              const std::string& window) {
  std::int64_t now = now_nanos();
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  drop_expired(*g, now);
  std::vector<PendingRecoveryRow> rows;
  std::vector<std::pair<std::uint64_t, PendingRecoveryRow>> ordered;
  for (const auto& [token, item] : g->items) {
    if (item.window_label != window) continue;
    // Whole minutes, rounded down: 119 seconds gives 1.
    std::uint64_t minutes = static_cast<std::uint64_t>(elapsed(item.created_mono_nanos, now) / kMinuteNanos);
    ordered.push_back({item.seq, PendingRecoveryRow{token, item.notebook_id, minutes}});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [seq, row] : ordered) rows.push_back(std::move(row));
  return rows;
}

Status forget_window_recovery_displays(PendingRecoveryDisplay& pending, const std::string& window) {
  QM_ASSIGN_OR_RETURN(auto g, pending.state.lock());
  // issue_times stays, so a window reopened under the same label is still rate limited.
  std::erase_if(g->items, [&](const auto& kv) { return kv.second.window_label == window; });
  return Status::Ok();
}

}  // namespace quillmar::keys
