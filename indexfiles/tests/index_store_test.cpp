// The compare-and-swap store of the index files, case by case for every kind.
#include "quillmar/indexfiles/index_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::indexfiles {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

// The tests that loop over this run the same checks for each kind, so the kinds must differ only
// in file names and error prefixes.
constexpr IndexKind kKinds[] = {IndexKind::kOrder, IndexKind::kPin, IndexKind::kMeta};

// What a path holds before or after a write.
struct Entry {
  // The text counts only for kText; kNone stands for an absent path and is the default.
  enum Kind { kNone, kText, kFolder } kind = kNone;
  std::string text;
};
Entry none() { return {}; }
Entry text(std::string t) { return {Entry::kText, std::move(t)}; }
Entry folder() { return {Entry::kFolder, {}}; }

// kNone does nothing, so it relies on the folder being new.
void place(const fs::path& p, const Entry& e) {
  if (e.kind == Entry::kText) write_file(p, e.text);
  if (e.kind == Entry::kFolder) fs::create_directory(p);
}
// For text, the file type is asserted before reading. A failed ASSERT returns from this helper
// only, so the calling test goes on to its other checks.
void expect_holds(const fs::path& p, const Entry& e) {
  switch (e.kind) {
    case Entry::kNone:
      EXPECT_FALSE(fs::exists(p)) << p;
      break;
    case Entry::kFolder:
      EXPECT_TRUE(fs::is_directory(p)) << p;
      break;
    case Entry::kText:
      ASSERT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(read_file(p), e.text) << p;
      break;
  }
}

// How a table case picks its expected tag. The cases cannot hold the tag itself, because it is
// computed from the content placed for the run.
enum class TagChoice { kEmpty, kCurrent, kStale, kUpperCase };

// A new folder plus the paths one kind uses in it. For kOrder these are .orderindex,
// .orderindex.bak and .orderindex.tmp, and err("_cas_conflict") gives order_index_cas_conflict.
struct Fixture {
  TempDir dir;
  IndexKind kind;
  explicit Fixture(IndexKind k) : kind(k) {}
  std::string folder() const { return dir.str(); }
  fs::path main() const { return dir / std::string(names_of(kind).main); }
  fs::path bak() const { return dir / (std::string(names_of(kind).main) + ".bak"); }
  fs::path tmp() const { return dir / (std::string(names_of(kind).main) + ".tmp"); }
  std::string err(const char* suffix) const { return std::string(names_of(kind).prefix) + suffix; }
};

// Each case places a main file and a backup, does one write of "new", and then compares the result
// and both paths with what the case expects. Paths are checked after refused writes too, so a
// refusal that changes something also fails.
TEST(IndexCas, Table) {
  struct Case {
    const char* name;
    Entry main, bak;
    TagChoice tag;
    bool rotate;
    const char* error;  // suffix after the kind's prefix; nullptr: the write succeeds
    Entry main_after, bak_after;
  } cases[] = {
      {"first write creates the file, no backup", none(), none(), TagChoice::kEmpty, true, nullptr, text("new"),
       none()},
      {"first write with a tag conflicts", none(), none(), TagChoice::kStale, true, "_cas_conflict", none(), none()},
      {"empty tag on an existing file conflicts", text("old"), none(), TagChoice::kEmpty, true, "_cas_conflict",
       text("old"), none()},
      {"matching tag rotates into an absent backup", text("old"), none(), TagChoice::kCurrent, true, nullptr,
       text("new"), text("old")},
      {"matching tag replaces a present backup", text("old"), text("older"), TagChoice::kCurrent, true, nullptr,
       text("new"), text("old")},
      {"no rotation leaves the backup alone", text("old"), text("older"), TagChoice::kCurrent, false, nullptr,
       text("new"), text("older")},
      {"no rotation creates no backup", text("old"), none(), TagChoice::kCurrent, false, nullptr, text("new"), none()},
      {"stale tag touches nothing", text("old"), text("older"), TagChoice::kStale, true, "_cas_conflict", text("old"),
       text("older")},
      {"tag differing in case conflicts", text("old"), none(), TagChoice::kUpperCase, true, "_cas_conflict",
       text("old"), none()},
      {"unreadable backup does not stop the write", text("old"), folder(), TagChoice::kCurrent, true, nullptr,
       text("new"), folder()},
      {"a folder as main file blocks every write", folder(), none(), TagChoice::kEmpty, true, "_not_a_file", folder(),
       none()},
      {"non-UTF-8 main file is replaced with its raw tag", text("\xff\xfe"), none(), TagChoice::kCurrent, true, nullptr,
       text("new"), text("\xff\xfe")},
  };
  for (IndexKind kind : kKinds) {
    for (const auto& c : cases) {
      // Names the kind and the case in a failure message, since all runs share the same lines.
      SCOPED_TRACE(std::string(names_of(kind).prefix) + ": " + c.name);
      // Built inside the inner loop, so no run sees files left by another.
      Fixture f(kind);
      place(f.main(), c.main);
      place(f.bak(), c.bak);
      // An absent or folder main file has no content to tag, so its current tag is the empty
      // string.
      std::string current = c.main.kind == Entry::kText ? content_tag(c.main.text) : "";
      std::string tag;
      switch (c.tag) {
        case TagChoice::kEmpty:
          tag = "";
          break;
        case TagChoice::kCurrent:
          tag = current;
          break;
        case TagChoice::kStale:
          // This text has 14 characters, so its tag starts with 14- and cannot equal the 3- tag of
          // "old".
          tag = content_tag("something else");
          break;
        case TagChoice::kUpperCase:
          tag = current;
          // Only the hash letters a to f change, so the case shows that tags are compared exactly.
          // The cast matters because toupper is undefined for negative char values.
          for (auto& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          break;
      }
      auto r = write_index_file_cas(f.folder(), kind, "new", tag, c.rotate);
      if (c.error == nullptr) {
        ASSERT_TRUE(r.ok()) << r.status().message();
        // Content and tag travel together: a caller can use the returned tag for its next write
        // without reading again.
        EXPECT_EQ(*r, content_tag("new"));
        // The returned tag is what the next read reports.
        auto again = read_index_with_backup(f.folder(), kind);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->tag, *r);
      } else {
        // An unexpected success shows up as "ok" against the wanted error, so the status is read
        // only after a failure.
        EXPECT_EQ(r.ok() ? "ok" : r.status().message(), f.err(c.error));
      }
      expect_holds(f.main(), c.main_after);
      expect_holds(f.bak(), c.bak_after);
      // Holds for accepted and refused writes alike: no temporary file may stay behind.
      EXPECT_FALSE(fs::exists(f.tmp()));
    }
  }
}

// Walks one folder through the backup states absent, present and error, with the main file first
// missing and then empty.
TEST(IndexCas, ReadWithBackupStates) {
  for (IndexKind kind : kKinds) {
    SCOPED_TRACE(std::string(names_of(kind).prefix));
    Fixture f(kind);
    auto r = read_index_with_backup(f.folder(), kind);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::to_text(*r), R"({"content":null,"bakContent":null,"tag":"","bakState":"absent"})");

    write_file(f.bak(), "saved");  // only the backup: still read
    EXPECT_EQ(json::to_text(*read_index_with_backup(f.folder(), kind)),
              R"({"content":null,"bakContent":"saved","tag":"","bakState":"present"})");

    // An empty file is not an absent one: content is "" instead of null, and the tag is length 0
    // with the hash's start value, as no byte was mixed in.
    write_file(f.main(), "");
    // The first byte opens a two-byte sequence, but "(" cannot continue it. The backup exists and
    // was read, so its state is present while its content is null.
    write_file(f.bak(), "\xc3(");  // present but not UTF-8
    EXPECT_EQ(json::to_text(*read_index_with_backup(f.folder(), kind)),
              R"({"content":"","bakContent":null,"tag":"0-cbf29ce484222325","bakState":"present"})");

    fs::remove(f.bak());
    // A folder cannot be read as a file, so the state becomes error, yet the main file is still
    // returned.
    fs::create_directory(f.bak());
    EXPECT_EQ(json::to_text(*read_index_with_backup(f.folder(), kind)),
              R"({"content":"","bakContent":null,"tag":"0-cbf29ce484222325","bakState":"error"})");
  }
}

TEST(IndexCas, SizeLimitOfTheStoredFile) {
  Fixture f(IndexKind::kOrder);
  write_file(f.main(), std::string(kIndexFileLimit, 'a'));
  auto exact = read_index_with_backup(f.folder(), f.kind);
  ASSERT_TRUE(exact.ok());
  // Exactly the limit is still read in full; one byte more, below, is refused.
  EXPECT_EQ(exact->content->size(), kIndexFileLimit);

  write_file(f.main(), std::string(kIndexFileLimit + 1, 'a'));
  // The correct tag for the oversized file, so the refused write can only be due to size and not
  // to a conflict.
  const std::string tag = content_tag(std::string(kIndexFileLimit + 1, 'a'));
  EXPECT_EQ(read_index_with_backup(f.folder(), f.kind).status().message(), "order_index_too_large");
  EXPECT_EQ(write_index_file_cas(f.folder(), f.kind, "x", tag, true).status().message(), "order_index_too_large");
}

// The same race as with two windows, but in a fixed order: "b" and "c" both pass the tag of "a",
// and only the first of them can match.
TEST(IndexCas, SequentialWritersWithOneReadTag) {
  Fixture f(IndexKind::kMeta);
  auto first = write_index_file_cas(f.folder(), f.kind, "a", "", true);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(write_index_file_cas(f.folder(), f.kind, "b", *first, true).ok());
  EXPECT_EQ(write_index_file_cas(f.folder(), f.kind, "c", *first, true).status().message(), "meta_index_cas_conflict");
  EXPECT_EQ(read_file(f.main()), "b");
}

TEST(IndexCas, FailedReplacementKeepsTheMainFile) {
  Fixture f(IndexKind::kPin);
  write_file(f.main(), "old");
  // Makes the replacement of the main file fail. Rotation is off in the write below, so no backup
  // write can meet the fault first.
  os::arm_fault("atomic_write.before_rename", os::FaultAction::kFail);
  auto r = write_index_file_cas(f.folder(), f.kind, "new", content_tag("old"), false);
  // Comes before the assertions, because a failed ASSERT leaves the test at once and would keep
  // the fault armed for later tests.
  os::disarm_all_faults();
  ASSERT_FALSE(r.ok());
  // Only the start is compared; what follows is the text of the underlying failure.
  EXPECT_EQ(r.status().message().rfind("pin_index_write_failed: ", 0), 0u) << r.status().message();
  EXPECT_EQ(read_file(f.main()), "old");
  EXPECT_FALSE(fs::exists(f.tmp()));
}

TEST(IndexCas, LeftoverTemporaryFileIsReplaced) {
  Fixture f(IndexKind::kOrder);
  // Much longer than "new", so a write that reused the file without emptying it would leave z
  // characters in the result.
  write_file(f.tmp(), std::string(1000, 'z'));
  ASSERT_TRUE(write_index_file_cas(f.folder(), f.kind, "new", "", true).ok());
  EXPECT_EQ(read_file(f.main()), "new");
  EXPECT_FALSE(fs::exists(f.tmp()));
}

// Both writes pass an empty tag in one folder. The second succeeds only if the pin index counts as
// absent although the order index already exists.
TEST(IndexCas, KindsKeepToTheirOwnFiles) {
  TempDir dir;
  ASSERT_TRUE(write_index_file_cas(dir.str(), IndexKind::kOrder, "o", "", true).ok());
  ASSERT_TRUE(write_index_file_cas(dir.str(), IndexKind::kPin, "p", "", true).ok());
  EXPECT_EQ(read_file(dir / ".orderindex"), "o");
  EXPECT_EQ(read_file(dir / ".pinindex"), "p");
  EXPECT_FALSE(fs::exists(dir / ".metaindex"));
}

}  // namespace
}  // namespace quillmar::indexfiles
