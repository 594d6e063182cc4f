#pragma once
// Paths on Linux: absolute means it begins with "/", only "/" separates (a backslash is an
// ordinary character), and two paths name the same folder when their canonical forms
// (realpath) are equal byte for byte. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"
#include "quillmar/records/text.h"

namespace quillmar::os {

bool is_absolute(std::string_view path);

// realpath(3): every link resolved. Fails with the bare system error text
// ("<strerror> (os error <errno>)") when the path does not exist or cannot be resolved,
// and with EINVAL's text for a path holding a NUL byte.
Result<std::string> canonicalize(const std::string& path);

// Canonical form of the longest existing ancestor, with the missing tail appended
// lexically ("." and ".." of the tail resolved). For paths that may not exist yet.
Result<std::string> canonicalize_lenient(const std::string& path);

// Lexical normalisation: collapses "//", removes "." and resolves ".." against earlier
// components; never touches the disk.
std::string lexically_normal(std::string_view path);

std::vector<std::string> split_components(std::string_view path);
std::string join(std::string_view base, std::string_view name);
// The folder part of a path, trailing "/" dropped first (records/text.h has the rules).
using records::parent_of;
std::string file_name(std::string_view path);

// True when `child` (canonical) lies strictly inside or equals `root` (canonical),
// compared by whole components.
bool is_within(std::string_view root, std::string_view child);

// True when `path` holds a NUL byte: a C call would stop there and act on a shorter path,
// so every path-taking call refuses such a path (EINVAL).
bool holds_nul(std::string_view path);

// A single file-name component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

}  // namespace quillmar::os
