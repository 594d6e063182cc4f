/*
 * Drives the minisign program on files in one temporary folder. The constructor makes both key
 * pairs there, and later calls pick a pair by its file name and return file contents as base64.
 * Signing reuses the same payload and signature files, so calls on one object must not overlap,
 * though the method is const.
 */
#include "quillmar/testsupport/update_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "quillmar/platform/opener.h"
#include "quillmar/records/base64.h"

namespace quillmar::testing {
namespace {

// A failed command is recorded as a test failure, but the caller carries on.
void run(const std::string& cmd) { EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

}  // namespace

std::string fake_debian_package() {
  // Each member header is 60 bytes; the first declares 4 bytes, matching "2.0\n", and the second
  // declares 0, so nothing follows it.
  return "!<arch>\n"
         "debian-binary   0           0     0     100644  4         `\n"
         "2.0\n"
         "control.tar.xz  0           0     0     100644  0         `\n";
}

UpdateKeys::UpdateKeys() {
  // -W makes keys without a password, so neither this step nor signing stops to prompt.
  run("cd " + dir_.str() + " && minisign -G -W -p a.pub -s a.key && minisign -G -W -p b.pub -s b.key");
}

std::string UpdateKeys::public_key(const std::string& who) const {
  return encode_base64(read_file(dir_ / (who + ".pub")));
}

std::string UpdateKeys::sign(const std::string& content, const std::string& who, const std::string& trusted_comment,
                             bool legacy) const {
  write_file(dir_ / "payload", content);
  // Without a shell: the comment may hold tabs and quotes.
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       (dir_ / (who + ".key")).string(),
                                   "-m",       (dir_ / "payload").string(),
                                   "-x",       (dir_ / "payload.minisig").string(),
                                   "-t",       trusted_comment};
  // Position 2 is just after -S, ahead of the options that take values.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto signed_ = os::run_and_wait(argv);
  EXPECT_TRUE(signed_.ok() && *signed_ == 0) << "minisign -S with " << trusted_comment;
  return encode_base64(read_file(dir_ / "payload.minisig"));
}

}  // namespace quillmar::testing
