/*
 * Stretches test deadlines by a factor that is fixed on first use.
 */
#include "quillmar/testsupport/wait.h"

#include <cmath>
#include <cstdlib>

namespace quillmar::testing {

double timeout_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUILLMAR_TEST_TIMEOUT_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The whole text must be a finite number above zero: "2x" stops at the x and gives 1.
    return end != text && *end == '\0' && std::isfinite(v) && v > 0 ? v : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  // Rounds up, so 5 ms at a factor of 1.5 becomes 8.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(static_cast<double>(deadline.count()) * timeout_scale())));
}

}  // namespace quillmar::testing
