#include "quillmar/testsupport/update_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quillmar/records/base64.h"

namespace quillmar::testing {
namespace {

void run(const std::string& cmd) { EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

}  // namespace

std::string fake_debian_package() {
  return "!<arch>\n"
         "debian-binary   0           0     0     100644  4         `\n"
         "2.0\n"
         "control.tar.xz  0           0     0     100644  0         `\n";
}

UpdateKeys::UpdateKeys() {
  run("cd " + dir_.str() + " && minisign -G -W -p a.pub -s a.key && minisign -G -W -p b.pub -s b.key");
}

std::string UpdateKeys::public_key(const std::string& who) const {
  return encode_base64(read_file(dir_ / (who + ".pub")));
}

std::string UpdateKeys::sign(const std::string& content, const std::string& who, bool legacy) const {
  write_file(dir_ / "payload", content);
  run("cd " + dir_.str() + " && minisign -S " + (legacy ? "-l " : "") + "-s " + who +
      ".key -m payload -x payload.minisig -t release");
  return encode_base64(read_file(dir_ / "payload.minisig"));
}

}  // namespace quillmar::testing
