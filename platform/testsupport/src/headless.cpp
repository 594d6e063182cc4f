#include "quillmar/testsupport/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "quillmar/platform/files.h"
#include "quillmar/platform/process.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::testing {
namespace {

// Starts the program with `in_fd` as standard input and `out_fd` as standard output, and
// `err_fd` as standard error unless it is -1 (then the test's own). Every descriptor of ours
// is close-on-exec, so the program holds only its own ends (and sees the end of its input
// when the test closes it).
pid_t spawn(const std::string& binary, const std::string& data_dir, const std::string& faults, int in_fd, int out_fd,
            int err_fd = -1, const std::vector<std::string>& env = {},
            const std::vector<std::string>& extra_args = {}) {
  std::vector<std::string> argv = {binary, "--headless", "--data-dir", data_dir};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    if (!faults.empty()) ::setenv("QUILLMAR_FAULTS", faults.c_str(), 1);
    for (const auto& e : env) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
    }
    ::execv(binary.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// The next line of `f` with its newline (none on a last unfinished line); false at the end.
bool read_line(FILE* f, std::string& line) {
  line.clear();
  for (int c; (c = std::fgetc(f)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !line.empty();
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : os::wait_for_child_exit(pid);
}

HeadlessRun run_headless_script(const std::string& binary, const std::string& input, const std::string& data_dir,
                                const std::string& faults) {
  TempDir tmp;
  const std::string in_path = (tmp / "in.jsonl").string();
  write_file(in_path, input);
  const std::string err_path = (tmp / "err.txt").string();
  int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int out[2];
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(err_fd, 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = spawn(binary, data_dir, faults, in_fd, out[1], err_fd);
  ::close(in_fd);
  ::close(err_fd);
  ::close(out[1]);
  HeadlessRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  run.exit_code = os::wait_for_child_exit(pid);
  run.err = read_file(err_path);
  return run;
}

HeadlessProgram::HeadlessProgram(const std::string& binary, const std::string& data_dir, const std::string& faults,
                                 const std::vector<std::string>& env, const std::vector<std::string>& extra_args,
                                 const std::string& err_path) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int err_fd = err_path.empty() ? -1 : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(binary, data_dir, faults, in[0], out[1], err_fd, env, extra_args);
  if (err_fd >= 0) ::close(err_fd);
  ::close(in[0]);
  ::close(out[1]);
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
}

HeadlessProgram::~HeadlessProgram() { finish(); }

void HeadlessProgram::send(std::string line) {
  if (to_ == nullptr) return;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // In one write where the pipe takes it: a line cut into buffer-sized writes reaches the
  // program in pieces, each one waking its reader.
  std::fflush(to_);
  (void)os::write_all(::fileno(to_), line);  // a program that ended shows in the next read
}

std::string HeadlessProgram::next_line() {
  std::string line;
  if (from_ == nullptr || !read_line(from_, line)) return "";
  return line;
}

std::string HeadlessProgram::call(std::string line) {
  if (to_ == nullptr) return "";
  send(std::move(line));
  for (std::string reply; read_line(from_, reply);) {
    if (!reply.starts_with("{\"event\"")) return reply;
  }
  return "";
}

int HeadlessProgram::finish() {
  if (pid_ <= 0) return exit_code_;
  std::fclose(to_);
  to_ = nullptr;
  for (std::string rest; read_line(from_, rest);) {
  }
  std::fclose(from_);
  from_ = nullptr;
  exit_code_ = os::wait_for_child_exit(pid_);
  pid_ = -1;
  return exit_code_;
}

int HeadlessProgram::kill() {
  if (pid_ > 0) (void)::kill(pid_, SIGKILL);
  return finish();
}

}  // namespace quillmar::testing
