/*
 * Carries completion counts from worker threads to progress events without flooding the listener.
 * One way is a channel: senders queue counts under a lock, and a separate task receives them,
 * keeps the newest and emits at most about one per interval until the channel is closed. The
 * other, WorkerThrottle, needs no task: the workers emit the events themselves under a shared
 * lock. ProgressTask lets others wait for the end of the channel's task.
 */
#include "quillmar/batch/progress.h"

#include <utility>
#include <vector>

#include "quillmar/platform/fiber.h"
#include "quillmar/records/events.h"

namespace quillmar::batch {

void ProgressSender::send(std::uint64_t count) const {
  if (!ch_) return;
  {
    MutexLock l(ch_->cond.mutex());
    if (ch_->closed) return;
    ch_->counts.push_back(count);
  }
  ch_->cond.notify_all();
}

// The counter is raised under the channel's lock so that counts are queued in rising order;
// otherwise a thread that reached 5 could queue it ahead of another's 4. Without a channel, or
// after closing, the item is still counted.
void ProgressSender::send_next(std::atomic<std::uint64_t>& counter) const {
  if (!ch_) {
    counter.fetch_add(1);
    return;
  }
  {
    MutexLock l(ch_->cond.mutex());
    const std::uint64_t n = counter.fetch_add(1) + 1;
    if (ch_->closed) return;
    ch_->counts.push_back(n);
  }
  ch_->cond.notify_all();
}

// The flag stops every copy of this sender, while dropping the pointer makes a second close on
// this one do nothing.
void ProgressSender::close() {
  if (!ch_) return;
  {
    MutexLock l(ch_->cond.mutex());
    ch_->closed = true;
  }
  ch_->cond.notify_all();
  ch_.reset();
}

// Queued counts come before the closed state: with 7 and 8 queued and the channel closed, the
// calls give 7, 8 and then kClosed. On a timeout `count` is left alone.
ProgressReceiver::Got ProgressReceiver::receive_until(std::int64_t deadline, std::uint64_t& count) {
  MutexLock l(ch_->cond.mutex());
  if (!ch_->cond.wait_until(l, deadline,
                            [this]() REQUIRES(ch_->cond.mutex()) { return !ch_->counts.empty() || ch_->closed; }))
    return Got::kTimeout;
  if (ch_->counts.empty()) return Got::kClosed;
  count = ch_->counts.front();
  ch_->counts.pop_front();
  return Got::kCount;
}

ProgressChannel progress_channel() {
  auto ch = std::make_shared<detail::Channel>();
  return ProgressChannel{ProgressSender(ch), ProgressReceiver(ch)};
}

void throttle_counts(const ReceiveFn& receive, const std::function<void(std::uint64_t)>& emit) {
  const os::Clock& clock = os::clock();
  // Set one interval back so that the first count goes out at once.
  std::int64_t last = clock.mono_nanos() - kProgressIntervalNanos;
  bool has_pending = false;
  std::uint64_t pending = 0;
  auto emit_pending = [&] {
    emit(pending);
    last = clock.mono_nanos();
    has_pending = false;
  };
  for (;;) {
    std::uint64_t n = 0;
    switch (receive(clock.mono_nanos() + kProgressIntervalNanos, n)) {
      case ProgressReceiver::Got::kCount:
        has_pending = true;
        // A newer count replaces the pending one. If 1 is emitted at time 0 and 2 and 3 follow at
        // 0.3 intervals, 2 is dropped and 3 goes out when the wait times out at 1.3.
        pending = n;
        if (clock.mono_nanos() - last >= kProgressIntervalNanos) emit_pending();
        break;
      case ProgressReceiver::Got::kTimeout:
        if (has_pending) emit_pending();
        break;
      case ProgressReceiver::Got::kClosed:
        // Emits the count still held back, so the last one received is not lost.
        if (has_pending) emit(pending);
        return;
    }
  }
}

struct ProgressTask::State {
  Mutex mu;
  bool ended GUARDED_BY(mu) = false;
  std::vector<os::Wake> waiting GUARDED_BY(mu);
};

ProgressTask::ProgressTask() : state_(std::make_shared<State>()) {}

void ProgressTask::wait() const {
  os::wait_for_wake([s = state_](os::Wake wake) {
    {
      MutexLock l(s->mu);
      // Testing and queueing under one lock keeps mark_ended from slipping in between, which would
      // leave this waiter asleep for good. If the task has already ended, the wake is called at
      // once.
      if (!s->ended) {
        s->waiting.push_back(std::move(wake));
        return;
      }
    }
    wake();
  });
}

void ProgressTask::mark_ended() const {
  std::vector<os::Wake> waiting;
  {
    MutexLock l(state_->mu);
    state_->ended = true;
    waiting.swap(state_->waiting);
  }
  // Called outside the lock, so a woken waiter can use this state again without a deadlock.
  for (auto& w : waiting) w();
}

namespace {

ProgressTask spawn_throttle(os::Executor& executor, ProgressReceiver receiver,
                            std::function<void(std::uint64_t)> emit) {
  ProgressTask task;
  executor.spawn_blocking([task, receiver = std::move(receiver), emit = std::move(emit)]() mutable {
    try {
      throttle_counts(
          [&receiver](std::int64_t deadline, std::uint64_t& n) { return receiver.receive_until(deadline, n); }, emit);
    } catch (...) {
      // An emission that throws ends the task; the job itself goes on.
    }
    // Reached after a throw as well, since waiters would otherwise never wake. The captured copy
    // of the task shares its state with the one returned.
    task.mark_ended();
  });
  return task;
}

}  // namespace

ProgressTask progress_throttle_task(os::Executor& executor, EmitFn emit, std::string_view event,
                                    ProgressReceiver receiver, std::uint64_t total) {
  return spawn_throttle(executor, std::move(receiver),
                        [emit = std::move(emit), name = std::string(event), total](std::uint64_t n) {
                          emit(name, records::make_event(name, records::ProgressPayload{n, total}).payload_json);
                        });
}

ProgressTask chunk_progress_throttle_task(os::Executor& executor, EmitFn emit, std::string_view event,
                                          ProgressReceiver receiver,
                                          std::shared_ptr<std::atomic<std::uint64_t>> grand_total) {
  return spawn_throttle(
      executor, std::move(receiver), [emit = std::move(emit), name = std::string(event), grand_total](std::uint64_t n) {
        // The total is read anew for each event, so it may change while the job runs.
        emit(name, records::make_event(name, records::ChunkProgressPayload{n, grand_total->load()}).payload_json);
      });
}

WorkerThrottle::WorkerThrottle(EmitFn emit, std::string_view event, std::uint64_t total)
    : emit_(std::move(emit)),
      event_(event),
      total_(total),
      last_("migrate_v4 progress", os::clock().mono_nanos() - 2 * kProgressIntervalNanos) {}

void WorkerThrottle::item_done() {
  // Counted under the lock, so that the counts go out in the order they were reached and
  // the first event carries the first completion.
  auto g = last_.lock();
  const std::uint64_t n = completed_.fetch_add(1) + 1;
  if (!g.ok()) return;
  const std::int64_t now = os::clock().mono_nanos();
  // Completions inside the interval are counted but not emitted; a later event or finish carries
  // them.
  if (now - **g < kProgressIntervalNanos) return;
  **g = now;
  emit_(event_, records::make_event(event_, records::ProgressPayload{n, total_}).payload_json);
}

// Emits whatever the interval, so call it once the workers have stopped. After a cancel the count
// can be below the total, because skipped items are not counted.
void WorkerThrottle::finish() const {
  emit_(event_, records::make_event(event_, records::ProgressPayload{completed_.load(), total_}).payload_json);
}

}  // namespace quillmar::batch
