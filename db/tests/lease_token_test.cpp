// Lease tokens: what the interface passes back must not be guessable from another one.
#include <gtest/gtest.h>

#include <set>

#include "quillmar/db/note_db_pool.h"

namespace quillmar::db {
namespace {

TEST(LeaseTokens, RandomNonZeroAndNeverRepeated) {
  std::set<std::uint64_t> seen;
  std::uint64_t previous = next_lease_token();
  int successors = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t t = next_lease_token();
    EXPECT_NE(t, 0u);
    EXPECT_TRUE(seen.insert(t).second) << t;
    if (t == previous + 1) ++successors;
    previous = t;
  }
  // A counter would make every token its predecessor plus one.
  EXPECT_LT(successors, 2);
}

TEST(LeaseTokens, AWideTokenGatesByItsExactDecimalText) {
  LeaseEntry lease;
  lease.kind = LeaseKind::kPreserve;
  lease.token = next_lease_token();
  const std::string text = std::to_string(lease.token);
  EXPECT_TRUE(lease_permits_write(&lease, text));
  EXPECT_FALSE(lease_permits_write(&lease, "0" + text));
  EXPECT_FALSE(lease_permits_write(&lease, text + " "));
  EXPECT_FALSE(lease_permits_write(&lease, std::nullopt));
}

}  // namespace
}  // namespace quillmar::db
