// Resource lookups over real folders: the order of the shard folders, which folders count
// as numbered ones for each lookup, and what tells a present body from a placeholder.
#include "quillmar/resources/resource_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::resources {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

class LookupTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp / "note" / "._data";
  void SetUp() override { fs::create_directories(data); }
  void put(const fs::path& rel, const std::string& text = "x") {
    fs::create_directories((data / rel).parent_path());
    write_file(data / rel, text);
  }
  std::string at(const fs::path& rel) { return (data / rel).string(); }
  std::optional<std::string> find(const std::string& name) { return find_resource_file(data.string(), name); }
};

TEST_F(LookupTest, NumberedFoldersInNameOrder) {
  for (const char* dir : {"res_10000", "res_0002", "res_0001"}) put(fs::path(dir) / "a.png");
  EXPECT_EQ(find("a.png"), at("res_0001/a.png"));
  fs::remove(data / "res_0001" / "a.png");
  EXPECT_EQ(find("a.png"), at("res_0002/a.png"));
  fs::remove(data / "res_0002" / "a.png");
  EXPECT_EQ(find("a.png"), at("res_10000/a.png"));
}

TEST_F(LookupTest, WhichFoldersCount) {
  put("res_123/b.png");
  put("res_00a1/b.png");
  write_file(data / "res_0001", "a file, not a folder");
  EXPECT_EQ(find("b.png"), std::nullopt);
  EXPECT_EQ(find_in_sibling_shard_dirs(at("res_0007/b.png"), "b.png"), std::nullopt);
  // The body check takes any number of digits.
  EXPECT_EQ(verify_resource_body_absent(data.string(), "b.png"), BodyState::kPresent);
  EXPECT_EQ(verify_resource_body_absent(data.string(), "c.png"), BodyState::kAbsent);
}

TEST_F(LookupTest, PlacesInOrder) {
  put("c.png");
  EXPECT_EQ(find("c.png"), at("c.png"));
  put("res_0001/c.png");
  EXPECT_EQ(find("c.png"), at("res_0001/c.png"));
  put("ab/Ab12.png");
  EXPECT_EQ(find("Ab12.png"), at("ab/Ab12.png"));
  put("a/A");
  EXPECT_EQ(find("A"), at("a/A"));
  put("\u00e9t/\u00c9T.png");
  EXPECT_EQ(find("\u00c9T.png"), at("\u00e9t/\u00c9T.png"));
  EXPECT_EQ(find("missing.png"), std::nullopt);
  // A folder of that name counts: the lookups test existence only.
  fs::create_directories(data / "res_0001" / "d.png");
  EXPECT_EQ(find("d.png"), at("res_0001/d.png"));
  EXPECT_EQ(find_in_sibling_shard_dirs(at("res_0005/c.png"), "c.png"), at("res_0001/c.png"));
  EXPECT_EQ(find_in_sibling_shard_dirs("/c.png", "c.png"), std::nullopt);
}

TEST_F(LookupTest, ShardFolderForTheBodyCheck) {
  // A one-character name: the body check's folder is "a_", the lookup's "a".
  put("a_/A");
  EXPECT_EQ(verify_resource_body_absent(data.string(), "A"), BodyState::kPresent);
  EXPECT_EQ(find("A"), std::nullopt);
  // The two characters come from the name before its first dot.
  put("ph/photo.large.png");
  EXPECT_EQ(verify_resource_body_absent(data.string(), "photo.large.png"), BodyState::kPresent);
}

TEST_F(LookupTest, PlaceholdersAndTree) {
  fs::create_symlink(tmp / "elsewhere", data / "cloud.png");
  EXPECT_EQ(classify_body_path(at("cloud.png")), BodyState::kCloudPlaceholder);
  EXPECT_EQ(verify_resource_body_absent(data.string(), "cloud.png"), BodyState::kCloudPlaceholder);
  put("res_0002/cloud.png");
  EXPECT_EQ(verify_resource_body_absent(data.string(), "cloud.png"), BodyState::kPresent);
  EXPECT_EQ(classify_body_path(data.string()), BodyState::kAbsent);

  fs::path nine = "l1/l2/l3/l4/l5/l6/l7/l8/l9";
  put(nine / "deep.png");
  put(nine / "l10" / "deeper.png");
  EXPECT_EQ(find_file_in_tree(data.string(), "deep.png", 10), at(nine / "deep.png"));
  EXPECT_EQ(find_file_in_tree(data.string(), "deeper.png", 10), std::nullopt);
  EXPECT_EQ(find_file_in_tree(data.string(), "deep.png", 0), std::nullopt);
  EXPECT_EQ(find_file_in_tree(data.string(), "DEEP.png", 10), std::nullopt);
  EXPECT_EQ(verify_resource_body_absent(data.string(), "deep.png"), BodyState::kPresent);
  EXPECT_EQ(verify_resource_body_absent(data.string(), "deeper.png"), BodyState::kAbsent);
  // Folders are passed over by the tree search: it matches regular files only.
  fs::create_directories(data / "l1" / "dir.png");
  EXPECT_EQ(find_file_in_tree(data.string(), "dir.png", 10), std::nullopt);

  // A data folder that does not exist: absent, unless the file lies in its parent.
  const std::string gone = (tmp / "note" / "gone" / "._data").string();
  EXPECT_EQ(verify_resource_body_absent(gone, "p.png"), BodyState::kAbsent);
  fs::create_directories(tmp / "note" / "gone");
  write_file(tmp / "note" / "gone" / "p.png", "x");
  EXPECT_EQ(verify_resource_body_absent(gone, "p.png"), BodyState::kPresent);
}

}  // namespace
}  // namespace quillmar::resources
