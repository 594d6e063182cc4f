#pragma once
// Semantic versions (major.minor.patch, optional "-pre.release" and "+build") and their
// precedence. Pure functions, thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // kept as read; never takes part in the order
};

// InvalidArgument naming the text when it is no semantic version.
Result<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0. Numbers compare numerically, a pre-release sorts before its release, and
// the build part is ignored: "0.1.13+1" is the same release as "0.1.13".
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace quillmar::updater
