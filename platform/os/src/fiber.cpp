#include "quillmar/platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "quillmar/records/annotated_mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QM_ASAN_FIBERS 1
#endif

namespace quillmar::os {
namespace {

// Stack pages are committed on first touch, so a roomy reservation costs little.
constexpr std::size_t kStackBytes = std::size_t{2} << 20;
// Finished fibers leave their stacks for the next ones: a fresh mapping faults in every page
// it touches, and unmapping one makes every core that ran the process flush its TLB, which
// together cost a task about as much as a small database read. A kept stack is wiped first,
// so nothing a task had on it outlives the task; one that went deeper than this is unmapped
// instead, since its wipe would cost more than a new mapping.
constexpr std::size_t kKeptStacks = 16;
constexpr std::size_t kKeptDepthBytes = std::size_t{256} << 10;

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

struct Fiber {
  ucontext_t context{};
  ucontext_t* back = nullptr;  // the scheduler context that runs it now
  char* mapping = nullptr;     // guard page, then the stack
  std::size_t mapping_bytes = 0;
  std::function<void()> fn;
  Scheduler schedule;
  std::function<void(Wake)> arm;  // set by a fiber stepping aside
  bool wake_here = false;         // its wake continues it on the waking thread
  bool finished = false;
#ifdef QM_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* back_bottom = nullptr;
  std::size_t back_size = 0;
#endif
  char* stack() const { return mapping + page(); }
  std::size_t stack_bytes() const { return mapping_bytes - page(); }
  static std::size_t page() { return page_bytes(); }
};

// Which fiber this thread runs; read only before a switch, never after one.
thread_local Fiber* current = nullptr;

// Entering or leaving a fiber, told to the address sanitizer so it follows the stacks.
void enter_fiber_stack(Fiber* f, void** fake) {
#ifdef QM_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fake, f->stack(), f->stack_bytes());
#else
  (void)f;
  (void)fake;
#endif
}
void entered_fiber_stack(void* fake) {
#ifdef QM_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  (void)fake;
#endif
}
void on_fiber_stack(Fiber* f) {
#ifdef QM_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->back_bottom, &f->back_size);
#else
  (void)f;
#endif
}
void leave_fiber_stack(Fiber* f, bool for_good) {
#ifdef QM_ASAN_FIBERS
  __sanitizer_start_switch_fiber(for_good ? nullptr : &f->fake_stack, f->back_bottom, f->back_size);
#else
  (void)f;
  (void)for_good;
#endif
}

void fiber_entry(std::uint32_t hi, std::uint32_t lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  on_fiber_stack(f);
  try {
    f->fn();
  } catch (...) {
    std::fputs("[fiber] a task ended by an exception\n", stderr);
  }
  f->fn = nullptr;
  f->finished = true;
  leave_fiber_stack(f, true);
  ::setcontext(f->back);
}

Mutex kept_mu;
std::vector<char*> kept_stacks GUARDED_BY(kept_mu);  // mappings of kStackBytes plus the guard page, wiped

// Zeroes what a finished fiber left on `stack`: from its deepest page still in memory (the
// pages it never touched are not) up to the top. False when that is deeper than is kept.
bool wipe_used_stack(char* stack, std::size_t bytes) {
  const std::size_t page = page_bytes();
  const std::size_t pages = bytes / page;
  std::vector<unsigned char> resident(pages);
  if (::mincore(stack, bytes, resident.data()) != 0) return false;
  std::size_t first = 0;
  while (first < pages && (resident[first] & 1) == 0) ++first;
  const std::size_t used = (pages - first) * page;
  if (used > kKeptDepthBytes) return false;
#ifdef QM_ASAN_FIBERS
  __asan_unpoison_memory_region(stack + first * page, used);
#endif
  std::memset(stack + first * page, 0, used);
  return true;
}

void release_stack(char* mapping, std::size_t mapping_bytes) {
  const std::size_t page = page_bytes();
  if (mapping_bytes == kStackBytes + page) {
    bool room = false;
    {
      MutexLock l(kept_mu);
      room = kept_stacks.size() < kKeptStacks;
    }
    if (room && wipe_used_stack(mapping + page, kStackBytes)) {
      MutexLock l(kept_mu);
      if (kept_stacks.size() < kKeptStacks) {
        kept_stacks.push_back(mapping);
        return;
      }
    }
  }
  ::munmap(mapping, mapping_bytes);
}

char* take_kept_stack() {
  MutexLock l(kept_mu);
  if (kept_stacks.empty()) return nullptr;
  char* m = kept_stacks.back();
  kept_stacks.pop_back();
  return m;
}

void destroy(Fiber* f) {
  release_stack(f->mapping, f->mapping_bytes);
  delete f;
}

// Runs `f` on this thread until it ends or steps aside.
void step(Fiber* f) {
  ucontext_t here;
  f->back = &here;
  Fiber* outer = current;
  current = f;
  void* fake = nullptr;
  enter_fiber_stack(f, &fake);
  ::swapcontext(&here, &f->context);
  entered_fiber_stack(fake);
  current = outer;
  if (f->finished) {
    destroy(f);
    return;
  }
  // The fiber is off its stack now, so its wake may come at once from any thread.
  auto arm = std::move(f->arm);
  f->arm = nullptr;
  if (std::exchange(f->wake_here, false))
    arm([f] { step(f); });
  else
    arm([f] { f->schedule([f] { step(f); }); });
}

void wait_on_thread(const std::function<void(Wake)>& arm) {
  struct Signal {
    Mutex mu;
    std::condition_variable cv;
    bool woken GUARDED_BY(mu) = false;
  };
  auto signal = std::make_shared<Signal>();
  arm([signal] {
    MutexLock l(signal->mu);
    signal->woken = true;
    signal->cv.notify_all();
  });
  MutexLock l(signal->mu);
  signal->cv.wait(l.native(), [&]() REQUIRES(signal->mu) { return signal->woken; });
}

}  // namespace

void run_fiber(std::function<void()> fn, Scheduler schedule) {
  auto* f = new Fiber;
  f->mapping_bytes = kStackBytes + Fiber::page();
  f->mapping = take_kept_stack();
  if (f->mapping == nullptr) {
    void* m = ::mmap(nullptr, f->mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) {
      // No room for a stack: the task runs on this thread and waits in place.
      delete f;
      fn();
      return;
    }
    f->mapping = static_cast<char*>(m);
    ::mprotect(f->mapping, Fiber::page(), PROT_NONE);  // a stack overflow faults instead of corrupting
  }
  f->fn = std::move(fn);
  f->schedule = std::move(schedule);
  ::getcontext(&f->context);
  f->context.uc_stack.ss_sp = f->stack();
  f->context.uc_stack.ss_size = f->stack_bytes();
  f->context.uc_link = nullptr;
  const auto bits = reinterpret_cast<std::uintptr_t>(f);
  ::makecontext(&f->context, reinterpret_cast<void (*)()>(&fiber_entry), 2, static_cast<std::uint32_t>(bits >> 32),
                static_cast<std::uint32_t>(bits & 0xffffffffu));
  step(f);
}

bool in_fiber() { return current != nullptr; }

namespace {
void step_aside(const std::function<void(Wake)>& arm, bool wake_here) {
  Fiber* self = current;
  if (self == nullptr) {
    wait_on_thread(arm);
    return;
  }
  self->arm = arm;
  self->wake_here = wake_here;
  leave_fiber_stack(self, false);
  ::swapcontext(&self->context, self->back);
  on_fiber_stack(self);
}

}  // namespace

void wait_for_wake(const std::function<void(Wake)>& arm) { step_aside(arm, false); }

void wait_for_wake_here(const std::function<void(Wake)>& arm) { step_aside(arm, true); }

}  // namespace quillmar::os
