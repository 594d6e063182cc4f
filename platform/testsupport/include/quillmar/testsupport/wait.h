#pragma once
// Waiting for a state, for tests whose work goes on in another thread or process: a poll
// with a deadline. The deadline guards against a state that never comes and is never a
// measure of speed, so it is generous, and every deadline is multiplied by one factor read
// from the environment: QUILLMAR_TEST_TIMEOUT_SCALE, a positive number (1 when unset or not
// a positive number), which the test command sets for the sanitized build.
// Thread safety: from any thread.
#include <chrono>
#include <thread>

namespace quillmar::testing {

// The factor of every test deadline, read once.
double timeout_scale();

// `deadline` multiplied by timeout_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

// Asks `done` every `step` until it answers true or the scaled `deadline` has passed;
// answers its last answer, so that a caller may EXPECT_TRUE the wait.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds deadline = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + scaled(deadline);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quillmar::testing
