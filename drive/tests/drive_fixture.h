#pragma once
// Small helpers that lay out a note's data folder on a real disk.
#include <chrono>
#include <filesystem>
#include <string>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::drive {

inline void put(const std::filesystem::path& p, const std::string& body = "x") {
  std::filesystem::create_directories(p.parent_path());
  testing::write_file(p, body);
}

// Sets the last-write time to `nanos` after 1970.
inline void set_mtime(const std::filesystem::path& p, std::int64_t nanos) {
  std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(nanos)};
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

}  // namespace quillmar::drive
