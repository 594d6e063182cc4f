#pragma once
// Shared shape of the per-family record tests: a table of inputs with the outcome each
// must give, and writer output compared against files in tests/golden/.
#include <gtest/gtest.h>

#include <string>

#include "quillmar/records/record.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::records::testing {

struct ReadCase {
  const char* input;
  const char* expected;  // "ok" or the reader's reason text
};

// Reads `input` as T from a parsed value (the command-argument path).
template <class T>
std::string read_outcome(const char* input) {
  auto v = json::parse(input);
  if (!v.ok()) return "bad test input: " + v.status().message();
  auto r = json::read_value<T>(*v);
  return r.ok() ? "ok" : r.status().message();
}

// Reads `input` as T straight from text (the file path).
template <class T>
std::string read_text_outcome(const char* input) {
  auto r = json::read_text<T>(input);
  return r.ok() ? "ok" : r.status().message();
}

template <class T>
void expect_reads(const ReadCase* begin, const ReadCase* end) {
  for (const auto* c = begin; c != end; ++c) EXPECT_EQ(read_outcome<T>(c->input), c->expected) << c->input;
}

// The contents of tests/golden/<name> without a final line break.
inline std::string golden(const std::string& name) {
  std::string s = quillmar::testing::read_file(std::string(QM_GOLDEN_DIR) + "/" + name);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace quillmar::records::testing
