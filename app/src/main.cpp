#include <fmt/core.h>

#include "quillmar/app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = quillmar::app::parse_options(args);
  if (!options.ok()) {
    fmt::print(stderr, "quillmar: {}\n", options.status().message());
    return 2;
  }
  return quillmar::app::run(*options);
}
