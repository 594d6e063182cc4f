// --help and --version: they end the parse whatever follows, and the program prints them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quillmar/app/app.h"

namespace quillmar::app {
namespace {

TEST(CommandLineInfo, HelpAndVersionWinOverWhatFollows) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    bool version;
  };
  // The third row puts `--version` between a valid option and a port of 70000, which parse_options
  // refuses on its own, so the row parses only if the scan ends at the flag.
  const std::vector<Case> cases = {
      {{"--help"}, true, false},
      {{"-h", "--bogus"}, true, false},
      {{"--headless", "--version", "--port", "70000"}, false, true},
      {{"-V"}, false, true},
  };
  for (const Case& c : cases) {
    auto o = parse_options(c.args);
    ASSERT_TRUE(o.ok()) << c.args[0];
    EXPECT_EQ(o->help, c.help) << c.args[0];
    EXPECT_EQ(o->version, c.version) << c.args[0];
  }
  // The flag has to match as a whole word: an argument that merely starts with `--help` is still
  // an unknown option.
  EXPECT_FALSE(parse_options({"--helpme"}).ok());
}

// The program's own output and exit status.
std::string output_of(const std::string& flag, int& status) {
  std::string out;
  FILE* p = popen((std::string(QUILLMAR_BINARY) + " " + flag).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: 0 means a normal exit with code 0, while
  // an exit code of 2 would show as 512.
  status = pclose(p);
  return out;
}

TEST(CommandLineInfo, TheProgramPrintsUsageAndVersion) {
  int status = -1;
  EXPECT_EQ(output_of("--version", status), version_text());
  EXPECT_EQ(status, 0);
  // rfind with a start of 0 can match only at the front, so a result of 0 means the text begins
  // with the program name and a space.
  EXPECT_EQ(version_text().rfind("quillmar ", 0), 0u);
  std::string help = output_of("--help", status);
  EXPECT_EQ(status, 0);
  for (const char* word : {"--headless", "--serve", "--port", "--data-dir", "QUILLMAR_DATA_DIR"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace quillmar::app
