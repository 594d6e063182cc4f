/*
 * Checks that program_dir names the folder of the running test program and that module_symbol
 * either finds an entry point or gives a status saying why not.
 */
#include "quillmar/platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmar::os {
namespace {

using namespace std::string_literals;

TEST(ProgramDir, IsTheFolderOfTheRunningProgram) {
  auto dir = program_dir();
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  // The test program must be built under this exact name; renaming the target breaks the check.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*dir) / "platform_os_tests")) << *dir;
}

TEST(ModuleSymbol, FindsAnEntryPointOrSaysWhyNot) {
  // Cut at the NUL, the fourth path and the last symbol would name libc and getpid and be found,
  // so both must be refused as kInvalidArgument.
  const struct {
    std::string path, symbol;
    StatusCode code;
    const char* text;  // part of the message
  } cases[] = {
      {"libc.so.6", "getpid", StatusCode::kOk, ""},
      {"libc.so.6", "quillmar_no_such_entry", StatusCode::kUnavailable, "quillmar_no_such_entry"},
      {"/nonexistent/quillmar-gtk.so", "getpid", StatusCode::kUnavailable, "/nonexistent/quillmar-gtk.so"},
      {"libc.so.6\0/evil.so"s, "getpid", StatusCode::kInvalidArgument, "NUL"},
      {"libc.so.6", "getpid\0x"s, StatusCode::kInvalidArgument, "NUL"},
  };
  for (const auto& c : cases) {
    auto r = module_symbol(c.path, c.symbol);
    EXPECT_EQ(r.status().code(), c.code) << c.path << " " << c.symbol;
    if (r.ok()) {
      EXPECT_NE(*r, nullptr);
    } else {
      EXPECT_NE(r.status().message().find(c.text), std::string::npos) << r.status().message();
    }
  }
}

}  // namespace
}  // namespace quillmar::os
