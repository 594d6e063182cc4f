#include "quillmar/platform/faults.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {
namespace {

struct Arming {
  FaultAction action = FaultAction::kFail;
  int err = EIO;
  bool chosen_err = false;  // armed with an errno of its own
  int times = -1;           // failing hits left; -1 without end
  int skip = 0;             // passing hits before the first failure
  std::function<void()> hook;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Arming, std::less<>> points;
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
        points[std::string(item.substr(0, eq))].action = act == "crash" ? FaultAction::kCrash : FaultAction::kFail;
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

void arm(std::string_view name, Arming a) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.points[std::string(name)] = std::move(a);
  r.any = true;
}

// One hit of a point: 0 or the errno to fail with; `chosen` tells an armed errno.
int hit(std::string_view name, bool* chosen) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_relaxed)) return 0;
  std::function<void()> hook;
  FaultAction action = FaultAction::kNone;
  int err = 0;
  {
    std::lock_guard lock(r.mu);
    auto it = r.points.find(name);
    if (it == r.points.end()) return 0;
    Arming& a = it->second;
    hook = a.hook;
    if (!hook) {
      if (a.skip > 0) {
        --a.skip;
      } else if (a.times != 0) {
        if (a.times > 0) --a.times;
        action = a.action;
        err = a.err;
        *chosen = a.chosen_err;
      }
    }
  }
  if (hook) hook();
  if (action == FaultAction::kCrash) _exit(kFaultCrashExitCode);
  return action == FaultAction::kFail ? err : 0;
}
}  // namespace

int fault_errno(std::string_view name) {
  bool chosen = false;
  return hit(name, &chosen);
}

Status fault_point(std::string_view name) {
  bool chosen = false;
  int err = hit(name, &chosen);
  if (err == 0) return Status::Ok();
  std::string what = "injected fault at " + std::string(name);
  return chosen ? status_from_errno(err, what) : Status::IoError(what);
}

void arm_fault(std::string_view name, FaultAction action) {
  if (action != FaultAction::kNone) {
    Arming a;
    a.action = action;
    arm(name, std::move(a));
    return;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.points.erase(std::string(name));
  r.any = !r.points.empty();
}

void arm_fault_errno(std::string_view name, int err, int times, int skip) {
  Arming a;
  a.err = err;
  a.chosen_err = true;
  a.times = times;
  a.skip = skip;
  arm(name, std::move(a));
}

void arm_fault_action(std::string_view name, std::function<void()> action) {
  Arming a;
  a.action = FaultAction::kNone;
  a.hook = std::move(action);
  arm(name, std::move(a));
}

void disarm_all_faults() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.points.clear();
  r.any = false;
}

}  // namespace quillmar::os
