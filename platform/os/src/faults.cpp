#include "quillmar/platform/faults.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quillmar::os {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, FaultAction, std::less<>> points;
  std::atomic<bool> any{false};
  Registry() {
    const char* env = std::getenv("QUILLMAR_FAULTS");
    if (env == nullptr) return;
    std::string_view spec(env);
    while (!spec.empty()) {
      auto comma = spec.find(',');
      std::string_view item = spec.substr(0, comma);
      auto eq = item.find('=');
      if (eq != std::string_view::npos) {
        std::string_view act = item.substr(eq + 1);
        points[std::string(item.substr(0, eq))] = act == "crash" ? FaultAction::kCrash : FaultAction::kFail;
      }
      if (comma == std::string_view::npos) break;
      spec.remove_prefix(comma + 1);
    }
    any = !points.empty();
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Status fault_point(std::string_view name) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_relaxed)) return Status::Ok();
  FaultAction action = FaultAction::kNone;
  {
    std::lock_guard lock(r.mu);
    auto it = r.points.find(name);
    if (it != r.points.end()) action = it->second;
  }
  if (action == FaultAction::kCrash) _exit(kFaultCrashExitCode);
  if (action == FaultAction::kFail) return Status::IoError("injected fault at " + std::string(name));
  return Status::Ok();
}

void arm_fault(std::string_view name, FaultAction action) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (action == FaultAction::kNone) r.points.erase(std::string(name));
  else r.points[std::string(name)] = action;
  r.any = !r.points.empty();
}

void disarm_all_faults() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.points.clear();
  r.any = false;
}

}  // namespace quillmar::os
