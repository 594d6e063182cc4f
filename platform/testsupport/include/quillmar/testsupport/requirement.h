#pragma once
// A test that needs something of the machine (a volume with user extended attributes, a
// display server, a program on PATH, a browser) skips where it is missing, except when the
// environment variable CI is "true": there the missing requirement fails the test, so that
// a CI run can never pass by skipping.
#include <gtest/gtest.h>

#include <string>

namespace quillmar::testing {

// True when the environment variable CI is exactly "true".
bool running_in_ci();

// True when `program` is found on PATH.
bool on_path(const char* program);

// True when the volume of the folder `dir` keeps user extended attributes.
bool keeps_user_attributes(const std::string& dir);
inline constexpr const char* kNoUserAttributes = "no user extended attributes on this volume";

}  // namespace quillmar::testing

// Ends the test when `requirement` is false: a skip outside CI, a failure under CI=true.
// `missing` says what is missing ("no user extended attributes on this volume").
#define QM_SKIP_UNLESS(requirement, missing)                                 \
  do {                                                                       \
    if (!(requirement)) {                                                    \
      if (::quillmar::testing::running_in_ci()) {                            \
        GTEST_FAIL() << "CI=true, so this test may not skip: " << (missing); \
      } else {                                                               \
        GTEST_SKIP() << (missing);                                           \
      }                                                                      \
    }                                                                        \
  } while (false)
