/*
 * Probes the machine by environment variables, a search along PATH and a query of the volume, so
 * that a test can decide whether it may run.
 */
#include "quillmar/testsupport/requirement.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillmar/platform/xattr.h"

namespace quillmar::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string_view all(path);
  // The bound is <= so that an empty last entry counts: with "/bin:" start becomes 5, the size,
  // and the candidate is the bare program name, looked up in the current folder.
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t colon = all.find(':', start);
    if (colon == std::string_view::npos) colon = all.size();
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(all.substr(start, colon - start)) / program;
    if (std::filesystem::is_regular_file(candidate, ec)) return true;
    start = colon + 1;
  }
  return false;
}

bool keeps_user_attributes(const std::string& dir) {
  return os::volume_supports_named_streams(dir) == os::NamedStreams::kYes;
}

}  // namespace quillmar::testing
