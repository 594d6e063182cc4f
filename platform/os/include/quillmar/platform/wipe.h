#pragma once
// Zeroing memory that held a secret (a password line, a key), in a way the optimiser keeps.
// crypto's secret buffers and the hosts' message buffers both use it. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::os {

// Overwrites `n` bytes at `p` with zeros; a null `p` or zero `n` does nothing.
void wipe_memory(void* p, std::size_t n);

// Wipes the whole capacity of `s`, then empties it.
void wipe_string(std::string& s);

// Drops the first `n` bytes of `s`, zeroing the bytes the shorter text no longer covers.
void erase_front_wiped(std::string& s, std::size_t n);

// Appends `more` to `s`; when `s` must grow, its old buffer is zeroed before release.
void append_wiped(std::string& s, std::string_view more);

}  // namespace quillmar::os
