#pragma once
// The hold handshake of preservation sessions: the process-wide set of window labels that
// take part (labels are only added, never removed, until the process ends), the choice of
// a session's holders when it begins, the acknowledgements and the status the interface
// polls. A session's `holders` and `acked` live in its registry record, so every status is
// read under the session registry mutex; the label set has a mutex of its own and the two
// are never held together.
// Thread safety: any thread.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmar/preserve/session_registry.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::preserve {

inline constexpr const char* kHoldRequestEvent = "preserve-hold-request";
inline constexpr const char* kHoldReleaseEvent = "preserve-hold-release";

// Adds the label of a window that takes part in holds (a second call changes nothing).
void preserve_hold_register(const std::string& label);
// A copy of every label registered so far.
std::set<std::string> snapshot_hold_registry();

// The holders of a new session: the open windows that registered.
std::set<std::string> choose_hold_targets(const std::set<std::string>& open_windows,
                                          const std::set<std::string>& registered);

// The status of one session against the windows open now: `pending` holds the holders that
// neither acknowledged nor closed their window, in byte order.
records::PreserveHoldStatus build_hold_status(const PreserveSession& session,
                                              const std::set<std::string>& open_windows);
// The status of the session `session_id`; none for an unknown id.
std::optional<records::PreserveHoldStatus> session_hold_status(const std::string& session_id,
                                                               const std::set<std::string>& open_windows);
// One status per session, or only the session of `session_id` (empty when unknown).
std::vector<records::PreserveHoldStatus> collect_hold_status(const std::optional<std::string>& session_id,
                                                             const std::set<std::string>& open_windows);
// Records the window's acknowledgement; an unknown session is ignored.
void record_hold_ack(const std::string& label, const std::string& session_id);

}  // namespace quillmar::preserve
