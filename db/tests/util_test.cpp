// Sync-ignore marks on real files, read-only URIs and the date helpers.
#include <gtest/gtest.h>

#include <filesystem>

#include "quillmar/db/db_util.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/platform/xattr.h"
#include "quillmar/testsupport/requirement.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::db {
namespace {

// Checks the sync-ignore mark on real files and folders, then the text of read-only URIs. The mark
// is kept in an extended attribute, so its test first probes the temporary directory and is
// skipped where the probe fails. The probe succeeds only if an attribute can be both set and
// removed, and so leaves nothing behind on success. The URI test compares strings only.
bool volume_has_user_xattrs(const std::string& path) {
  return os::set_xattr(path, "user.quillmar.probe", "1").ok() && os::remove_xattr(path, "user.quillmar.probe").ok();
}

TEST(SyncIgnore, MarkClearAndCreateMarked) {
  testing::TempDir dir;
  QM_SKIP_UNLESS(volume_has_user_xattrs(dir.str()), "no user extended attributes on this volume");
  std::string f = dir.str() + "/notes.db-wal";
  testing::write_file(f, "x");
  mark_dropbox_ignored(f);
  EXPECT_TRUE(is_dropbox_ignored(f));
  EXPECT_TRUE(clear_dropbox_ignored(f).ok());
  EXPECT_FALSE(is_dropbox_ignored(f));
  EXPECT_TRUE(clear_dropbox_ignored(f).ok());  // nothing to clear
  // The value has to match exactly: a trailing newline or another digit does not count as the
  // mark.
  for (std::string other : {"1\n", "0"}) {
    ASSERT_TRUE(os::set_xattr(f, os::kDropboxIgnoredAttr, other).ok());
    EXPECT_FALSE(is_dropbox_ignored(f));
  }
  mark_dropbox_ignored(dir.str());  // a folder carries the mark itself
  EXPECT_TRUE(is_dropbox_ignored(dir.str()));
  mark_dropbox_ignored(dir.str() + "/missing");  // silently skipped
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/missing"));

  auto made = write_dropbox_ignored_stream(dir.str() + "/snap.db");
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_TRUE(made->marked());
  // Success is 0 here, not the three bytes written.
  ASSERT_EQ(made->file().write_at(0, "abc", 3), 0);
  EXPECT_TRUE(is_dropbox_ignored(dir.str() + "/snap.db"));
  // Creating over an existing path is refused, and the bytes written through the first stream are
  // still there afterwards.
  auto again = write_dropbox_ignored_stream(dir.str() + "/snap.db");
  EXPECT_EQ(again.status().code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(testing::read_file(dir / "snap.db"), "abc");
}

TEST(ReadonlyUri, EscapesEveryByteThatIsUriSyntax) {
  EXPECT_EQ(readonly_uri("/home/u/My Book/notes.db"), "file:///home/u/My%20Book/notes.db?mode=ro");
  // Left bare, "#" would start a fragment, "?" the query, and "%" an escape.
  EXPECT_EQ(readonly_uri("/n/a#b%c?d&e/notes.db"), "file:///n/a%23b%25c%3Fd%26e/notes.db?mode=ro");
  EXPECT_EQ(readonly_uri("/n/file:x/notes.db"), "file:///n/file:x/notes.db?mode=ro");
  // Escaping works byte by byte, so the two UTF-8 bytes of one letter become %C3%A9.
  EXPECT_EQ(readonly_uri("/n/a\\b/\xc3\xa9"), "file:///n/a%5Cb/%C3%A9?mode=ro");
}

}  // namespace
}  // namespace quillmar::db
