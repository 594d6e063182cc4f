// Store files keep what a user had even when the file on disk cannot be used.
#include "quillmar/shell/store_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::shell {
namespace {

using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

TEST(StoreFile, UnparsedFilesAreSetAsideBeforeTheFirstSave) {
  TempDir dir;
  const std::string path = (dir / "gate.json").string();
  // Each round finds a file that holds no object; both earlier copies must survive.
  const std::string bad[] = {"{\"data\": {\"pinHash\": \"ab", "[1,2]"};
  const std::string aside[] = {path + ".unreadable", path + ".unreadable-2"};
  for (int round = 0; round < 2; ++round) {
    write_file(path, bad[round]);
    StoreFile store(path);
    EXPECT_FALSE(store.get("data").has_value());
    store.set("theme", "light");
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(read_file(aside[round]), bad[round]);
    EXPECT_EQ(read_file(path), R"({"theme":"light"})");
    // Later saves of the same store replace only the file it wrote itself.
    store.set("theme", "dark");
    ASSERT_TRUE(store.save().ok());
  }
  EXPECT_EQ(read_file(aside[0]), bad[0]);
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable-3"));
}

TEST(StoreFile, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  const std::string path = (dir / "vault-settings.json").string();
  std::filesystem::create_directory(path);  // reading it fails with an I/O error, even as root
  StoreFile store(path);
  EXPECT_FALSE(store.get("appTheme").has_value());
  store.set("appTheme", "light");
  Status saved = store.save();
  EXPECT_FALSE(saved.ok());
  EXPECT_NE(saved.message().find("cannot be read, so it is not replaced"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path));

  // Once the file reads again, the store picks it up instead of its blind copy.
  std::filesystem::remove(path);
  write_file(path, R"({"appTheme":"dark","pinSalt":"00"})");
  EXPECT_EQ(store.get("pinSalt"), Json("00"));
  store.set("appTheme", "light");
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(read_file(path), R"({"appTheme":"light","pinSalt":"00"})");
}

TEST(StoreFile, AMissingFileIsCreatedOnSave) {
  TempDir dir;
  const std::string path = (dir / "sub" / "gate.json").string();
  StoreFile store(path);
  store.set("data", Json::object());
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(read_file(path), R"({"data":{}})");
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable"));
}

}  // namespace
}  // namespace quillmar::shell
