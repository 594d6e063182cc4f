#include "quillmar/testsupport/requirement.h"

#include <cstdlib>
#include <string_view>

namespace quillmar::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace quillmar::testing
