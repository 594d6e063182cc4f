// The notebook root registry on real folders and links: registration, the shared look-up
// and the scope rules.
#include "quillmar/folders/root_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "quillmar/platform/os_error.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::folders {
namespace {

namespace fs = std::filesystem;

struct RegistryTest : ::testing::Test {
  NotebookRootIndex index;
  quillmar::testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it; members are built in declaration
  // order.
  fs::path vault = dir / "Vault";

  // Vault/{Work/a, Work2, Other}, a file, a link to Work and a dangling link.
  void SetUp() override {
    for (const char* d : {"Work/a", "Work2", "Other"}) fs::create_directories(vault / d);
    quillmar::testing::write_file(vault / "file.txt", "x");
    fs::create_directory_symlink(vault / "Work", vault / "WorkLink");
    // Creating a link does not check its target, so this succeeds and leaves a link that cannot be
    // made canonical.
    fs::create_directory_symlink(vault / "nowhere", vault / "Dangling");
  }
  // Expected roots come from the standard library and not from the registry under test. The path
  // must exist, since fs::canonical throws otherwise.
  std::string canonical(const std::string& rel) { return fs::canonical(vault / rel).string(); }
};

const std::string kCanonError = "ノートブックルートパス正規化エラー: ";

// All steps share one index, so their order matters: each expectation builds on what earlier steps
// stored. The failing registrations of "a" must leave "Other" in place, which shows that an error
// never clears or replaces the old root.
TEST_F(RegistryTest, RegistrationsInOrder) {
  struct Step {
    std::string id;
    std::optional<std::string> path;        // none: unregister
    std::string error;                      // empty: success
    std::optional<std::string> root_after;  // relative to the vault
  };
  // The path with a NUL passes its length, 7, to keep the bytes after the NUL. Cut at the NUL it
  // would read "Work" and register successfully. Removing the unknown id "zzz" counts as success.
  const Step steps[] = {
      {"a", "Work", "", "Work"},
      {"a", "Other", "", "Other"},  // replaces
      {"b", "Work", "", "Work"},    // a second id on the same folder
      {"c", "WorkLink", "", "Work"},
      {"d", "Work/./a/../", "", "Work"},
      {"", "file.txt", "", "file.txt"},  // an empty id is a key; a file is stored as given
      {"a", "missing", kCanonError + os::error_text(ENOENT), "Other"},
      {"a", "Dangling", kCanonError + os::error_text(ENOENT), "Other"},
      {"a", "missing/Work", kCanonError + os::error_text(ENOENT), "Other"},
      {"a", "file.txt/Work", kCanonError + os::error_text(ENOTDIR), "Other"},
      {"a", std::string("Work\0/a", 7), kCanonError + os::error_text(EINVAL), "Other"},
      {"zzz", std::nullopt, "", std::nullopt},
      {"b", std::nullopt, "", std::nullopt},
  };
  for (const auto& s : steps) {
    Status st = s.path ? register_notebook_root(index, s.id, (vault / *s.path).string())
                       : unregister_notebook_root(index, s.id);
    EXPECT_EQ(st.message(), s.error) << s.id << " " << s.path.value_or("-");
    auto root = registered_root(index, s.id);
    // An id without a root is a successful look-up holding no value, so ok() is expected after the
    // unregister steps too.
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, s.root_after ? std::optional(canonical(*s.root_after)) : std::nullopt) << s.id;
  }
  // Removing "b" leaves "c" and "d" on the same folder: entries are dropped by id, not by path.
  EXPECT_EQ(
      **index.roots.lock(),
      (std::map<std::string, std::string>{
          {"", canonical("file.txt")}, {"a", canonical("Other")}, {"c", canonical("Work")}, {"d", canonical("Work")}}));
}

// The first rule asks for a root or something below it. The second also admits the folder that
// directly holds a root, and the third anything strictly below that folder. With "Work"
// registered, the vault itself passes only the second and "Other" only the third. With no roots
// registered, both wider rules accept even "/", while the first accepts nothing.
TEST_F(RegistryTest, ScopeRules) {
  struct Case {
    std::vector<std::string> roots;  // relative to the vault; "/" is the file-system root
    std::string path;
    bool any_root, root_or_vault, root_or_below_vault;
  };
  const Case cases[] = {
      {{}, "Other", false, true, true},
      {{}, "/", false, true, true},
      {{"Work"}, "Work/a", true, true, true},
      {{"Work"}, "Work", true, true, true},
      {{"Work"}, "", false, true, false},  // the vault folder itself
      {{"Work"}, "Other", false, false, true},
      {{"Work"}, "Work2", false, false, true},  // a sibling that shares the prefix text
      {{"Work"}, "..", false, false, false},
      {{"Work2"}, "Work/a", false, false, true},
      {{"Other", "Work"}, "Work/a", true, true, true},
      {{"/"}, "Work", true, true, true},
  };
  for (const auto& c : cases) {
    // A new index for each row, so roots of earlier rows cannot widen the scope.
    NotebookRootIndex fresh;
    for (const auto& r : c.roots) {
      // The root text doubles as the id, which makes "Other" and "Work" two entries instead of one
      // replacing the other.
      ASSERT_TRUE(register_notebook_root(fresh, r, r == "/" ? r : (vault / r).string()).ok());
    }
    // Roots are stored in canonical form, so the path must be too, or a link above the temporary
    // folder would break the match. This also resolves "..", which becomes the folder above the
    // vault.
    const std::string path = c.path == "/" ? "/" : fs::weakly_canonical(vault / c.path).string();
    EXPECT_EQ(*path_in_any_root(fresh, path), c.any_root) << c.path;
    EXPECT_EQ(*path_in_root_or_vault(fresh, path), c.root_or_vault) << c.path;
    EXPECT_EQ(*path_in_root_or_below_vault(fresh, path), c.root_or_below_vault) << c.path;
  }
}

TEST_F(RegistryTest, PoisonedLock) {
  // Registered while the lock still works, so the failures below cannot be put down to an empty
  // index.
  ASSERT_TRUE(register_notebook_root(index, "a", (vault / "Work").string()).ok());
  index.roots.poison();
  const std::string work = canonical("Work");
  EXPECT_EQ(register_notebook_root(index, "b", work).message(), "mutex poisoned: NotebookRootIndex");
  // The path is made canonical before the lock is taken.
  EXPECT_EQ(register_notebook_root(index, "b", work + "/missing").message(), kCanonError + os::error_text(ENOENT));
  EXPECT_EQ(unregister_notebook_root(index, "a").message(), "mutex poisoned: NotebookRootIndex");
  // Look-ups must report the broken lock as an error. Answering none or false would be
  // indistinguishable from a folder that is not registered.
  EXPECT_EQ(registered_root(index, "a").status().message(), kRootIndexPoisoned);
  EXPECT_EQ(path_in_any_root(index, work).status().message(), kRootIndexPoisoned);
  EXPECT_EQ(path_in_root_or_vault(index, work).status().message(), kRootIndexPoisoned);
  EXPECT_EQ(path_in_root_or_below_vault(index, work).status().message(), kRootIndexPoisoned);
}

}  // namespace
}  // namespace quillmar::folders
