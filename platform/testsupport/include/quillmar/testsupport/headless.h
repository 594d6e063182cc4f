#pragma once
// The real program in headless mode, for tests that cross a process boundary: a whole script
// on standard input at once, or one call at a time with the replies read as they come.
// The program is started directly (no shell), so paths need no quoting.
// Thread safety: one HeadlessProgram per thread.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quillmar::testing {

struct HeadlessRun {
  std::string out;     // everything the program wrote to standard output
  std::string err;     // and to standard error
  int exit_code = -1;  // -1 when it did not exit normally
};

// Runs `binary --headless --data-dir <data_dir>` with `input` on standard input; `faults` as
// for HeadlessProgram.
HeadlessRun run_headless_script(const std::string& binary, const std::string& input, const std::string& data_dir,
                                const std::string& faults = "");

// Runs `argv` (argv[0] the program's path) without a shell and waits for it; its exit code,
// -1 when it did not exit normally or could not start.
int run_program(const std::vector<std::string>& argv);

class HeadlessProgram final {
 public:
  // `faults`: the child's QUILLMAR_FAULTS, e.g. "restore.after_copy=crash"; empty for none.
  // `env`: more "NAME=value" settings of the child's environment; `extra_args` follow the
  // data folder; `err_path`, when given, receives standard error.
  HeadlessProgram(const std::string& binary, const std::string& data_dir, const std::string& faults = "",
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& extra_args = {},
                  const std::string& err_path = "");
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Sends one line (a newline is added when missing) and answers the next line that is not
  // an event, with its newline: the reply, or "" when the program ended first.
  std::string call(std::string line);
  // Sends one line without waiting for anything.
  void send(std::string line);
  // The next line of output, events included, with its newline; "" at the end.
  std::string next_line();
  // Closes standard input, drains the output and answers the exit code (-1 when the
  // program did not exit normally). Later calls answer the same code.
  int finish();
  // Ends the program with SIGKILL, as a crash would, then as finish() (answering -1).
  int kill();
  // The program's process id, while it runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int exit_code_ = -1;
};

}  // namespace quillmar::testing
