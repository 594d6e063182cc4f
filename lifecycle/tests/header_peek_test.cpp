// The schema versions read from the first 100 bytes of each notebook's notes.db in a vault.
#include "quillmar/lifecycle/header_peek.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/db/schema.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::lifecycle {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// A database header of `size` bytes whose user version (bytes 60..63, big-endian) is `version`.
std::string header(std::uint32_t version, std::size_t size = 100, const char* magic = "SQLite format 3") {
  std::string h(size, '\0');
  h.replace(0, std::min<std::size_t>(size, 15), std::string(magic).substr(0, std::min<std::size_t>(size, 15)));
  if (size >= 64)
    for (int i = 0; i < 4; ++i) h[60 + i] = static_cast<char>(version >> (24 - 8 * i));
  return h;
}

void notebook(const fs::path& vault, const std::string& folder, const std::string& db, const char* info) {
  fs::create_directories(vault / folder);
  if (info != nullptr) write_file(vault / folder / ".notebookinfo", info);
  write_file(vault / folder / "notes.db", db);
}

TEST(HeaderPeek, VersionsAroundTheFirstFutureOneAndTheHeadersLeftOut) {
  TempDir dir;
  const fs::path vault = dir.path();
  const auto future = static_cast<std::uint32_t>(db::kFirstFutureSchemaVersion);
  notebook(vault, "old", header(future - 1), R"({"name":"Old"})");
  notebook(vault, "first", header(future), R"({"name":"First"})");
  notebook(vault, "later", header(future + 1), R"({"name":""})");  // an empty name is no name
  notebook(vault, "negative", header(0xFFFFFFFFu), R"({"name":"Neg"})");
  notebook(vault, "exact", header(0, 200), "{}");  // more than 100 bytes: only the first are read
  notebook(vault, "unnamed", header(future), "not json");
  // Left out: a header one byte short, another file's magic, no information file, a dot folder.
  notebook(vault, "short", header(future, 99), R"({"name":"S"})");
  notebook(vault, "magic", header(future, 100, "SQLite format 4"), R"({"name":"M"})");
  notebook(vault, "noinfo", header(future), nullptr);
  notebook(vault, ".hidden", header(future), R"({"name":"H"})");
  fs::create_directories(vault / "nodb");
  write_file(vault / "nodb" / ".notebookinfo", "{}");
  fs::create_directories(vault / "dbdir" / "notes.db");  // a folder named notes.db
  write_file(vault / "dbdir" / ".notebookinfo", "{}");
  write_file(vault / "file", header(future));  // a file among the folders

  auto got = peek_header_versions(vault.string());
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });
  struct Want {
    std::string folder;
    std::int32_t version;
    bool future;
    std::optional<std::string> name;
  };
  const std::vector<Want> want = {
      {"exact", 0, false, std::nullopt},
      {"first", db::kFirstFutureSchemaVersion, true, "First"},
      {"later", db::kFirstFutureSchemaVersion + 1, true, std::nullopt},
      {"negative", -1, false, std::nullopt},
      {"old", db::kFirstFutureSchemaVersion - 1, false, std::nullopt},  // the name is only read for a future one
      {"unnamed", db::kFirstFutureSchemaVersion, true, std::nullopt},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].folder);
    EXPECT_EQ(got[i].folder, want[i].folder);
    EXPECT_EQ(got[i].user_version, want[i].version);
    EXPECT_EQ(got[i].future, want[i].future);
    EXPECT_EQ(got[i].name, want[i].name);
  }
  EXPECT_TRUE(peek_header_versions((vault / "missing").string()).empty());
}

}  // namespace
}  // namespace quillmar::lifecycle
