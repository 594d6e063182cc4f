/*
 * Keeps one process-wide set of labels that can be asked to hold, and works out which of them
 * still owe a session an acknowledgement. Callers take a copy of the set and cross it with the
 * open windows to choose targets. Acknowledgements go into the session's own `acked` set, and the
 * status is computed afresh from the session and the open windows on each request, so no pending
 * list has to be kept in step.
 */
#include "quillmar/preserve/hold_registry.h"

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::preserve {
namespace {

// A plain mutex: an insertion or a copy cannot leave the set half-changed.
struct HoldRegistry {
  Mutex mu;
  std::set<std::string> labels GUARDED_BY(mu);
};

HoldRegistry& hold_registry() {
  static HoldRegistry r;
  return r;
}

}  // namespace

void preserve_hold_register(const std::string& label) {
  HoldRegistry& r = hold_registry();
  MutexLock l(r.mu);
  r.labels.insert(label);
}

std::set<std::string> snapshot_hold_registry() {
  HoldRegistry& r = hold_registry();
  MutexLock l(r.mu);
  return r.labels;
}

std::set<std::string> choose_hold_targets(const std::set<std::string>& open_windows,
                                          const std::set<std::string>& registered) {
  // Only labels in both sets come out, so the shorter one is walked: 2 open windows against 50
  // registered labels cost 2 lookups.
  const bool open_smaller = open_windows.size() <= registered.size();
  const auto& walked = open_smaller ? open_windows : registered;
  const auto& looked_up = open_smaller ? registered : open_windows;
  std::set<std::string> out;
  for (const auto& label : walked) {
    if (looked_up.count(label) != 0) out.insert(label);
  }
  return out;
}

records::PreserveHoldStatus build_hold_status(const PreserveSession& session,
                                              const std::set<std::string>& open_windows) {
  records::PreserveHoldStatus status;
  status.session_id = session.session_id;
  status.notebook_path = session.source.notebook_path;
  // std::set<std::string> orders by unsigned bytes, so `pending` comes out sorted.
  for (const auto& label : session.holders) {
    // A holder whose window has closed can no longer answer, so it stops counting. Holders {a, b,
    // c} with {a} acked and {a, b} open leave {b} pending.
    if (session.acked.count(label) == 0 && open_windows.count(label) != 0) status.pending.push_back(label);
  }
  status.all_acked = status.pending.empty();
  return status;
}

std::optional<records::PreserveHoldStatus> session_hold_status(const std::string& session_id,
                                                               const std::set<std::string>& open_windows) {
  std::optional<records::PreserveHoldStatus> status;
  with_preserve_session(session_id, [&](PreserveSession& s) { status = build_hold_status(s, open_windows); });
  return status;
}

std::vector<records::PreserveHoldStatus> collect_hold_status(const std::optional<std::string>& session_id,
                                                             const std::set<std::string>& open_windows) {
  std::vector<records::PreserveHoldStatus> out;
  // An unknown session id gives an empty list, not an error.
  if (session_id) {
    if (auto one = session_hold_status(*session_id, open_windows)) out.push_back(std::move(*one));
    return out;
  }
  for_each_preserve_session([&](const PreserveSession& s) { out.push_back(build_hold_status(s, open_windows)); });
  return out;
}

void record_hold_ack(const std::string& label, const std::string& session_id) {
  // Repeating an acknowledgement changes nothing, and one from a label that is not a holder does
  // not affect the status, which walks the holders only.
  with_preserve_session(session_id, [&](PreserveSession& s) { s.acked.insert(label); });
}

}  // namespace quillmar::preserve
