/*
 * Named points in the code where a test can force a failure, crash, exception, pause or hook. A
 * passage goes through hit, which returns at once while nothing is armed; otherwise it looks up
 * the name and counts under the registry's mutex, then acts with the mutex released. Armings come
 * from QUILLMAR_FAULTS when the registry is first used, and later from the arm functions. A held
 * passage sleeps until release_fault raises the count of its point.
 */
#include "quillmar/platform/faults.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "quillmar/platform/os_error.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/result.h"

namespace quillmar::os {
namespace {

struct Arming {
  FaultAction action = FaultAction::kFail;
  int err = EIO;
  bool chosen_err = false;  // armed with an errno of its own
  int times = -1;           // acting passages left; -1 without end
  int skip = 0;             // passages let through before the first that acts
  std::function<void()> hook;
};

struct Registry {
  Mutex mu;
  std::condition_variable released_cv;
  std::map<std::string, Arming, std::less<>> points GUARDED_BY(mu);
  // How often each point was released; a holding passage waits for the next release.
  std::map<std::string, std::uint64_t, std::less<>> releases GUARDED_BY(mu);
  std::function<void(const std::string&)> hold_listener GUARDED_BY(mu);
  // Lets hit skip the mutex while no point is armed, so it must be brought up to date whenever
  // points changes.
  std::atomic<bool> any{false};
  Registry();
};

Registry& registry() {
  static Registry r;
  return r;
}

void arm(std::string_view name, Arming a) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // Arming a point again replaces all of its earlier state, the remaining skip and times included.
  r.points[std::string(name)] = std::move(a);
  r.any = true;
}

void disarm(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.points.erase(std::string(name));
  r.any = !r.points.empty();
}

// A positive decimal number that fills `text`.
std::optional<int> positive(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses "0", "-3", "12x", an empty text and a number too large for int.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// "<point>=<action>[:<errno>][@<n>][*<count>]"; the point and its arming.
Result<std::pair<std::string, Arming>> parse_item(std::string_view item) {
  auto bad = [&](const char* why) {
    return Status::InvalidArgument("fault item \"" + std::string(item) + "\": " + why);
  };
  const auto eq = item.find('=');
  if (eq == 0 || eq == std::string_view::npos) return bad("needs <point>=<action>");
  std::string point(item.substr(0, eq));
  std::string_view rest = item.substr(eq + 1);
  const auto tail_at = rest.find_first_of(":@*");
  std::string_view act = rest.substr(0, tail_at);
  rest = tail_at == std::string_view::npos ? std::string_view() : rest.substr(tail_at);
  Arming a;
  if (act == "fail") {
    a.action = FaultAction::kFail;
  } else if (act == "crash") {
    a.action = FaultAction::kCrash;
  } else if (act == "throw") {
    a.action = FaultAction::kThrow;
  } else if (act == "hold") {
    a.action = FaultAction::kHold;
  } else if (act == "off") {
    a.action = FaultAction::kNone;
  } else {
    return bad("unknown action");
  }
  // The optional parts, each once and in this order.
  for (char mark : {':', '@', '*'}) {
    // Worked through, "fail:28@3*2" gives err 28, skip 2 and times 2: passages 1 and 2 go through,
    // 3 and 4 fail, and later ones go through again. A mark that is repeated or out of order stays
    // in rest and is refused after the loop.
    if (rest.empty() || rest.front() != mark) continue;
    const auto next = rest.find_first_of(":@*", 1);
    auto n = positive(rest.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1));
    if (!n) return bad("needs a positive number after its mark");
    if (mark == ':') {
      if (a.action != FaultAction::kFail) return bad("only fail takes an errno");
      a.err = *n;
      a.chosen_err = true;
    } else if (mark == '@') {
      // The number names the first passage that acts, so "@1" skips none.
      a.skip = *n - 1;
    } else {
      a.times = *n;
    }
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  if (!rest.empty()) return bad("has unknown parts");
  return std::make_pair(std::move(point), std::move(a));
}

// Runs inside the first call of registry(), so it fills points directly: arm would enter
// registry() again while its static object is still being built. A bad item is reported on stderr
// and the others still count.
Registry::Registry() {
  const char* env = std::getenv("QUILLMAR_FAULTS");
  if (env == nullptr) return;
  std::string_view spec(env);
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    if (!item.empty()) {
      auto parsed = parse_item(item);
      if (!parsed.ok()) {
        std::fprintf(stderr, "[faults] %s\n", parsed.status().message().c_str());
      } else if (parsed->second.action != FaultAction::kNone) {
        points[parsed->first] = std::move(parsed->second);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  any = !points.empty();
}

// Waits until `name` is released once more.
void hold(Registry& r, const std::string& name) {
  std::function<void(const std::string&)> listener;
  std::uint64_t seen = 0;
  {
    MutexLock lock(r.mu);
    listener = r.hold_listener;
    // Read before the listener is called, so a release made from within the listener already ends
    // the wait.
    seen = r.releases[name];
  }
  if (listener) listener(name);
  MutexLock lock(r.mu);
  // All points share one condition variable, so a release of another point wakes this thread too;
  // the count sends it back to wait.
  r.released_cv.wait(lock.native(), [&]() REQUIRES(r.mu) { return r.releases[name] != seen; });
}

// One passage of a point: 0 or the errno to fail with; `chosen` tells an armed errno.
int hit(std::string_view name, bool* chosen) {
  Registry& r = registry();
  // Relaxed order is enough for a shortcut, because points itself is read under the mutex.
  if (!r.any.load(std::memory_order_relaxed)) return 0;
  std::function<void()> hook;
  FaultAction action = FaultAction::kNone;
  int err = 0;
  {
    MutexLock lock(r.mu);
    auto it = r.points.find(name);
    if (it == r.points.end()) return 0;
    Arming& a = it->second;
    // Copied so that it can run without the mutex and may itself arm or disarm points. A point
    // with a hook ignores skip and times.
    hook = a.hook;
    if (!hook) {
      if (a.skip > 0) {
        --a.skip;
      } else if (a.times != 0) {
        // A negative count is left alone and acts without end. At 0 the point stays in the map but
        // lets passages through.
        if (a.times > 0) --a.times;
        action = a.action;
        err = a.err;
        *chosen = a.chosen_err;
      }
    }
  }
  if (hook) hook();
  switch (action) {
    case FaultAction::kCrash:
      // Ends the process without exit handlers, static destructors or flushing of stdio buffers,
      // much as a real crash would.
      _exit(kFaultCrashExitCode);
    case FaultAction::kThrow:
      throw std::runtime_error("injected fault at " + std::string(name));
    case FaultAction::kHold:
      hold(r, std::string(name));
      // Once released, the passage goes on as if nothing had been armed.
      return 0;
    case FaultAction::kFail:
      return err;
    case FaultAction::kNone:
      break;
  }
  return 0;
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
  // An armed errno reads as the failing system call would.
  return chosen ? status_from_errno(err) : Status::IoError("injected fault at " + std::string(name));
}

void arm_fault(std::string_view name, FaultAction action) {
  // kNone asks for no fault, so the point is removed rather than stored.
  if (action == FaultAction::kNone) return disarm(name);
  Arming a;
  a.action = action;
  arm(name, std::move(a));
}

// With times 1 and skip 2, only the third passage fails.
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
  // The hook is the whole effect: with kNone the passage returns 0 after it, unless the hook
  // throws.
  a.action = FaultAction::kNone;
  a.hook = std::move(action);
  arm(name, std::move(a));
}

Status arm_fault_item(std::string_view item) {
  QM_ASSIGN_OR_RETURN(auto parsed, parse_item(item));
  if (parsed.second.action == FaultAction::kNone) {
    disarm(parsed.first);
  } else {
    arm(parsed.first, std::move(parsed.second));
  }
  return Status::Ok();
}

void release_fault(std::string_view point) {
  Registry& r = registry();
  {
    MutexLock lock(r.mu);
    // The count rises even when nobody is held. Such an early release is not saved up, because a
    // later hold starts from the count it finds.
    ++r.releases[std::string(point)];
  }
  r.released_cv.notify_all();
}

void set_fault_hold_listener(std::function<void(const std::string& point)> listener) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.hold_listener = std::move(listener);
}

// Release counts and the hold listener are kept, so a passage already held still waits for
// release_fault.
void disarm_all_faults() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.points.clear();
  r.any = false;
}

}  // namespace quillmar::os
