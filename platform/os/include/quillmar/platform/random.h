#pragma once
// The system random generator (getrandom(2)). Thread-safe.
#include <cstddef>
#include <string>

#include "quillmar/records/status.h"

namespace quillmar::os {
// Fills `out` with `n` random bytes; aborts the process if the kernel cannot supply them,
// since no caller can continue safely without randomness.
void random_bytes(void* out, std::size_t n);
std::string random_string(std::size_t n);
// n random bytes as lower-case hex.
std::string random_hex(std::size_t n);
}  // namespace quillmar::os
