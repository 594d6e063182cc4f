#pragma once
// Start-up of the application: the managed state in its fixed order, the command table
// and the hooks, then the host's event loop.
// Thread safety: run() on the process's main thread, once.

#include <string>
#include <vector>

#include "quillmar/shell/command.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::app {

// Registers the managed state objects, in registration order, with their initial values.
void register_managed_state(shell::StateRegistry& states);

// Fills the command table with every command whose handler is built.
void register_commands(shell::CommandTable& table);

struct Options {
  enum class Mode { kDesktop, kHeadless, kServe };
  Mode mode = Mode::kDesktop;
  std::string data_dir;           // empty: $QUILLMAR_DATA_DIR, else the XDG data folder
  int port = 0;                   // --serve
  std::string program;            // how this program was started (argv[0])
  std::vector<std::string> args;  // its arguments, for a restart after an update
  // Test hosts only (--headless, --serve): another update endpoint at 127.0.0.1, key
  // and CA file.
  std::string update_endpoint;
  std::string update_pubkey;
  std::string update_ca;
  // Tests only (--automation, desktop): a WebDriver may drive the windows.
  bool automation = false;
  // --help or --version: the program prints the usage or its version and ends.
  bool help = false;
  bool version = false;
};

// The text of --help: the modes, the options and the environment variables.
std::string usage_text();
// The text of --version: "quillmar <version>" and a line end.
std::string version_text();

// Parses the command line; an error text for bad usage.
Result<Options> parse_options(const std::vector<std::string>& args);

// The update helper's mode ("--install-update ..."): installs the package and restarts
// the program; answers an exit code only when the restart failed.
int run_install_helper_mode(const std::vector<std::string>& args);

// Runs the program; returns the process exit code.
int run(const Options& options);

}  // namespace quillmar::app
