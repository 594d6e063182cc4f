/*
 * Hands the command line to the update helper, or parses it and then reports bad usage, prints a
 * text or runs the program.
 */
#include <fmt/core.h>

#include "quillmar/app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before parse_options, which refuses this flag as an unknown argument.
  if (!args.empty() && args[0] == "--install-update") return quillmar::app::run_install_helper_mode(args);
  auto options = quillmar::app::parse_options(args);
  if (!options.ok()) {
    fmt::print(stderr, "quillmar: {}\n", options.status().message());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", quillmar::app::usage_text());
    return 0;
  }
  if (options->version) {
    fmt::print("{}", quillmar::app::version_text());
    return 0;
  }
  options->program = argv[0];
  return quillmar::app::run(*options);
}
