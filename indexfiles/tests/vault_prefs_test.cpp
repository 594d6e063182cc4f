// The vault preference file: compare-and-swap replacement and one-time creation.
#include "quillmar/indexfiles/vault_prefs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// Checks that the vault preference file changes only by two routes. write_vault_prefs_cas replaces
// an existing file when the expected tag equals the tag of the stored bytes, and returns the tag
// of the new content for use in the next replacement. create_vault_prefs covers the case without a
// file and refuses once anything stands under that name. Counting the folder's entries, as done
// here, exposes a temporary file left behind by a write.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(VaultPrefsCas, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no file
    // An empty expected tag is no wildcard and does not mean "create". Without a file the answer
    // is absent, and an empty file has a tag of its own, so "" conflicts with it.
    std::string expected_tag;
    const char* error;  // nullptr: replaced
  } cases[] = {
      {"no file, empty tag", std::nullopt, "", "vault_prefs_absent"},
      {"no file, any tag", std::nullopt, content_tag("x"), "vault_prefs_absent"},
      {"matching tag", "{\"a\":1}", content_tag("{\"a\":1}"), nullptr},
      {"empty file, its tag", "", "0-cbf29ce484222325", nullptr},
      {"empty file, empty tag", "", "", "vault_prefs_cas_conflict"},
      {"stale tag", "{\"a\":2}", content_tag("{\"a\":1}"), "vault_prefs_cas_conflict"},
      {"non-UTF-8 bytes, their tag", std::string("\xff\x00\x01", 3), content_tag(std::string("\xff\x00\x01", 3)),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir vault;
    const fs::path file = vault / kVaultPrefsName;
    if (c.stored) write_file(file, *c.stored);
    auto r = write_vault_prefs_cas(vault.str(), "new", c.expected_tag);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, content_tag("new"));
      EXPECT_EQ(read_file(file), "new");
      // Reading the file back must give the tag that the write returned, or the next replacement
      // based on it would conflict.
      EXPECT_EQ(read_vault_prefs(vault.str())->tag, *r);
    } else {
      EXPECT_EQ(r.ok() ? "ok" : r.status().message(), c.error);
      // A refused write neither creates a file nor removes or alters the stored one.
      EXPECT_EQ(fs::exists(file), c.stored.has_value());
      if (c.stored) {
        EXPECT_EQ(read_file(file), *c.stored);
      }
    }
    // The condition groups as (stored or replaced) ? 1 : 0, so only the cases that had no file
    // expect an empty folder.
    EXPECT_EQ(entries_in(vault.path()), c.stored || c.error == nullptr ? 1u : 0u);  // no temporary left
  }
}

TEST(VaultPrefsCas, FailedWriteKeepsTheFormerContent) {
  TempDir vault;
  const fs::path file = vault / kVaultPrefsName;
  write_file(file, "keep me");
  os::arm_fault("atomic_write.before_rename", os::FaultAction::kFail);
  auto r = write_vault_prefs_cas(vault.str(), "new", content_tag("keep me"));
  os::disarm_all_faults();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "vault_prefs_write_failed: injected fault at atomic_write.before_rename");
  EXPECT_EQ(read_file(file), "keep me");
  // One entry means that the temporary of the failed write was removed as well.
  EXPECT_EQ(entries_in(vault.path()), 1u);
}

TEST(VaultPrefsCas, StoredFileChecks) {
  TempDir vault;
  const fs::path file = vault / kVaultPrefsName;
  write_file(file, std::string(kVaultPrefsLimit, 'a'));
  EXPECT_EQ(read_vault_prefs(vault.str())->bytes->size(), kVaultPrefsLimit);
  write_file(file, std::string(kVaultPrefsLimit + 1, 'a'));
  EXPECT_EQ(read_vault_prefs(vault.str()).status().message(), "vault_prefs_too_large");
  // The tag passed does match the oversized content, so the refusal comes from the size limit and
  // not from a conflict.
  EXPECT_EQ(
      write_vault_prefs_cas(vault.str(), "x", content_tag(std::string(kVaultPrefsLimit + 1, 'a'))).status().message(),
      "vault_prefs_too_large");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_vault_prefs(vault.str()).status().message(), "vault_prefs_not_a_file");
  // A folder under the name is reported as such before the tag matters.
  EXPECT_EQ(write_vault_prefs_cas(vault.str(), "x", "").status().message(), "vault_prefs_not_a_file");
  // Creation needs the name to be free, so a folder blocks it just as a file does.
  EXPECT_EQ(create_vault_prefs(vault.str(), "x").status().message(), "vault_prefs_exists");
}

TEST(VaultPrefsCreate, OnlyOnce) {
  TempDir vault;
  const fs::path file = vault / kVaultPrefsName;
  // Empty content is valid and still creates a real file, which then blocks the second creation
  // below.
  auto empty = create_vault_prefs(vault.str(), "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "0-cbf29ce484222325");
  auto read = read_vault_prefs(vault.str());
  // In JSON the bytes are an array, and exists is true even with no bytes, which sets an empty
  // file apart from a missing one.
  EXPECT_EQ(json::to_text(*read), R"({"exists":true,"bytes":[],"tag":"0-cbf29ce484222325"})");
  EXPECT_EQ(create_vault_prefs(vault.str(), "other").status().message(), "vault_prefs_exists");
  EXPECT_EQ(read_file(file), "");
}

}  // namespace
}  // namespace quillmar::indexfiles
