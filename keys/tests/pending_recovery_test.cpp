/*
 * Checks the store that keeps a recovery text until a window displays it. Issuing returns a token,
 * and that token gives the text back once, to the window and notebook it was issued for. Limits
 * and expiry depend on the clock, which the fixture replaces with a manual one so that tests step
 * through minutes without waiting.
 */
#include "quillmar/keys/pending_recovery.h"

#include <gtest/gtest.h>

#include "quillmar/platform/clock.h"

namespace quillmar::keys {
namespace {

using std::chrono::seconds;

struct PendingRecovery : ::testing::Test {
  os::ManualClock clock;
  PendingRecoveryDisplay pending;
  void SetUp() override { os::set_clock(&clock); }
  // The clock is a member of the fixture, so the pointer to it must be withdrawn before the
  // fixture is destroyed.
  void TearDown() override { os::set_clock(nullptr); }
  Result<std::string> issue(const std::string& window, const std::string& nb = "nb") {
    return issue_pending_recovery(pending, window, nb, SecretBytes::from_text("AAAA-BBBB"));
  }
};

TEST_F(PendingRecovery, TakeIsBoundToWindowAndNotebook) {
  auto token = issue("main");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 32u);
  // The notebook comes before the window here, the reverse of issuing. Both are wrong in this call
  // and the window error is reported, so the window is checked first. None of the refused tries
  // uses up the token.
  EXPECT_EQ(take_pending_recovery(pending, *token, "other", "note-1").status().message(),
            "pending_recovery_window_mismatch");
  EXPECT_EQ(take_pending_recovery(pending, *token, "other", "main").status().message(),
            "pending_recovery_notebook_mismatch");
  EXPECT_EQ(discard_pending_recovery(pending, *token, "note-1").status().message(), "pending_recovery_window_mismatch");
  auto text = take_pending_recovery(pending, *token, "nb", "main");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(crypto::as_text(*text), "AAAA-BBBB");
  EXPECT_EQ(take_pending_recovery(pending, *token, "nb", "main").status().message(), "pending_recovery_not_found");
  // Discarding an unknown token is no error; the result just says that nothing was removed.
  EXPECT_FALSE(*discard_pending_recovery(pending, "unknown", "main"));
}

TEST_F(PendingRecovery, LimitsInOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(issue("main").ok());
  EXPECT_EQ(issue("main").status().message(), "pending_recovery_limit_rate");
  // Three issues in a minute are the most one window gets; after exactly 60 seconds it may issue
  // again.
  clock.advance(seconds(60));
  ASSERT_TRUE(issue("main").ok());
  ASSERT_TRUE(issue("main").ok());
  // Main now has 3 + 2 = 5 waiting. Moving on another minute rules out the rate limit, so the
  // refusal comes from the limit per window.
  clock.advance(seconds(60));
  EXPECT_EQ(issue("main").status().message(), "pending_recovery_limit_window");
  // The rate is counted per window, so five new windows can add three each at the same moment: 5 +
  // 15 = 20, the overall limit.
  for (int w = 0; w < 5; ++w) {
    for (int i = 0; i < 3; ++i) {
      auto r = issue("w" + std::to_string(w));
      if (w * 3 + i + 5 >= 20) {
        EXPECT_EQ(r.status().message(), "pending_recovery_limit");
      }
    }
  }
  EXPECT_EQ(issue("fresh").status().message(), "pending_recovery_limit");
}

TEST_F(PendingRecovery, ListOrderMinutesExpiryAndWindowEnd) {
  auto first = *issue("main", "nb1");
  clock.advance(seconds(61));
  auto second = *issue("main", "nb2");
  (void)*issue("note-1");
  clock.advance(seconds(59));
  // The list runs oldest first and rounds minutes down: the first display is 61 + 59 = 120 seconds
  // old and shows 2, the second is 59 seconds old and shows 0.
  auto rows = *list_pending_recovery(pending, "main");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].token, first);
  EXPECT_EQ(rows[0].minutes_ago, 2u);
  EXPECT_EQ(rows[1].token, second);
  EXPECT_EQ(rows[1].minutes_ago, 0u);
  // A destroyed window's displays are gone; a new window with the same label sees nothing.
  ASSERT_TRUE(forget_window_recovery_displays(pending, "note-1").ok());
  EXPECT_TRUE(list_pending_recovery(pending, "note-1")->empty());
  // Nothing waits past its lifetime.
  clock.advance(std::chrono::nanoseconds(kPendingRecoveryLifetimeNanos));
  EXPECT_TRUE(list_pending_recovery(pending, "main")->empty());
  // An expired token gets the same answer as one that was already taken.
  EXPECT_EQ(take_pending_recovery(pending, second, "nb2", "main").status().message(), "pending_recovery_not_found");
}

}  // namespace
}  // namespace quillmar::keys
