#pragma once
// Fibers: a function run on a stack of its own that can step aside while it waits for a
// completion and be continued later, on whichever thread its scheduler picks. A task that
// waits this way holds no thread while it waits.
//
// A fiber must not step aside inside a catch handler or while it holds a std::mutex: the
// runtime's per-thread exception and lock bookkeeping stays with the thread.
// Thread safety: any thread; one fiber runs on one thread at a time.
#include <functional>

namespace quillmar::os {

// Runs a function on a thread of the scheduler's choice.
using Scheduler = std::function<void(std::function<void()>)>;
// Called once, from any thread, when the awaited completion is there.
using Wake = std::function<void()>;

// Runs `fn` as a fiber on this thread until it ends or steps aside; its later steps run
// through `schedule`. An exception that leaves `fn` ends the fiber quietly.
void run_fiber(std::function<void()> fn, Scheduler schedule);

// True on a fiber started by run_fiber.
bool in_fiber();

// Waits until `arm`'s wake is called. On a fiber the fiber steps aside first and `arm`
// then runs on the thread it left; elsewhere `arm` runs here and the thread waits.
// `arm` must arrange for the wake to be called exactly once.
void wait_for_wake(const std::function<void(Wake)>& arm);

// The same, except that the fiber goes on at once on the thread that calls the wake, inside
// that call, rather than through its scheduler: for a wake that ends a job whose thread
// has nothing else to do, which saves handing the task back to another thread.
void wait_for_wake_here(const std::function<void(Wake)>& arm);

}  // namespace quillmar::os
