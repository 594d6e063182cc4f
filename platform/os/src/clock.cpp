#include "quillmar/platform/clock.h"

#include <ctime>

namespace quillmar::os {
namespace {
SystemClock g_system;
std::atomic<const Clock*> g_clock{&g_system};

std::int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

std::int64_t SystemClock::wall_nanos() const { return read(CLOCK_REALTIME); }
std::int64_t SystemClock::mono_nanos() const { return read(CLOCK_MONOTONIC); }

const Clock& clock() { return *g_clock.load(std::memory_order_acquire); }
void set_clock(const Clock* c) { g_clock.store(c != nullptr ? c : &g_system, std::memory_order_release); }

}  // namespace quillmar::os
