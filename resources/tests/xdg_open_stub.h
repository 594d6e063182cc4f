// A stand-in xdg-open put first on PATH for the length of a test: it writes each argument it
// was started with on a line of its own, and its record appears whole once it has run; it
// then ends with the exit code it was made with (3: no program for the type, 4: the action
// failed, as xdg-open's own).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources::testing {

class XdgOpenStub {
 public:
  explicit XdgOpenStub(const std::filesystem::path& dir, int exit_code = 0) : record_(dir / "argv") {
    const std::filesystem::path bin = dir / "bin";
    std::filesystem::create_directories(bin);
    quillmar::testing::write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                        record_.string() + ".part'\nmv '" + record_.string() +
                                                        ".part' '" + record_.string() + "'\nexit " +
                                                        std::to_string(exit_code) + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* old_path = getenv("PATH");
    saved_path_ = old_path ? old_path : "";
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }
  ~XdgOpenStub() { setenv("PATH", saved_path_.c_str(), 1); }
  XdgOpenStub(const XdgOpenStub&) = delete;
  XdgOpenStub& operator=(const XdgOpenStub&) = delete;

  // The file the stand-in writes its arguments to.
  const std::filesystem::path& record() const { return record_; }

 private:
  std::filesystem::path record_;
  std::string saved_path_;
};

}  // namespace quillmar::resources::testing
