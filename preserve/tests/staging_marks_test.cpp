// The write and verified marks of a session's staging copy, on the real registry.
#include "quillmar/preserve/staging_marks.h"

#include <gtest/gtest.h>

#include "quillmar/preserve/session_registry.h"

namespace quillmar::preserve {
namespace {

TEST(StagingMarks, AWriteAfterAVerificationUndoesIt) {
  const std::string id = random_hex_id();
  preserve_session_insert(id, {"/v/nb", "nb-s", true}, "nb-d", true, "1", read_clock(), {});
  EXPECT_TRUE(mark_staging_verified(id, 0).ok());
  EXPECT_EQ(preserve_session_snapshot(id)->verified_write_count, 0u);

  // A re-key marks twice; the old verification no longer counts, nor one taken before.
  EXPECT_TRUE(mark_staging_written(id));
  EXPECT_TRUE(mark_staging_written(id));
  auto s = preserve_session_snapshot(id);
  EXPECT_EQ(s->staging_write_count, 2u);
  EXPECT_FALSE(s->verified_write_count.has_value());
  EXPECT_EQ(mark_staging_verified(id, 0).message(), kWrittenDuringVerify);
  EXPECT_FALSE(preserve_session_snapshot(id)->verified_write_count.has_value());
  EXPECT_TRUE(mark_staging_verified(id, 2).ok());
  EXPECT_EQ(preserve_session_snapshot(id)->verified_write_count, 2u);

  (void)preserve_session_remove(id);
  EXPECT_FALSE(mark_staging_written(id));
  EXPECT_EQ(mark_staging_verified(id, 2).message(), kSessionNotFound);
}

}  // namespace
}  // namespace quillmar::preserve
