// The decode budget: many threads asking at once never hold more than it, a request
// larger than the whole budget runs alone rather than waiting for ever, and a decoded
// picture holds its share of the process's budget for as long as it lives.
#include "quillmar/resources/decode_budget.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "image_fixtures.h"
#include "quillmar/resources/image_decode.h"

namespace quillmar::resources {
namespace {

namespace fx = fixtures;

TEST(DecodeBudget, ConcurrentHoldersStayWithinItAndAnOversizeOneRunsAlone) {
  constexpr std::uint64_t kLimit = 100;
  DecodeBudget budget(kLimit);
  std::mutex mu;
  std::uint64_t held = 0, peak_fitting = 0;
  int holders = 0, oversize_with_company = 0, oversize_runs = 0;
  const std::uint64_t sizes[] = {30, 50, 70, 100, 150, 0, 10};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, size = sizes[t % std::size(sizes)]] {
      for (int round = 0; round < 20; ++round) {
        DecodeBudget::Lease lease = budget.acquire(size);
        EXPECT_EQ(lease.bytes(), size);
        {
          std::lock_guard l(mu);
          held += size;
          ++holders;
          if (size > kLimit) {
            ++oversize_runs;
            if (holders != 1) ++oversize_with_company;
          } else if (held <= kLimit) {
            peak_fitting = std::max(peak_fitting, held);
          } else {
            ADD_FAILURE() << held << " bytes held by " << holders << " holders";
          }
        }
        std::this_thread::yield();  // let the others try while this one holds
        std::lock_guard l(mu);
        held -= size;
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak_fitting, kLimit);
  EXPECT_EQ(oversize_runs, 3 * 20);
  EXPECT_EQ(oversize_with_company, 0);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, MovedAndEmptyLeasesGiveBackOnce) {
  DecodeBudget budget(10);
  DecodeBudget::Lease a = budget.acquire(6);
  DecodeBudget::Lease b = std::move(a);
  EXPECT_EQ(a.bytes(), 0u);  // NOLINT: a moved-from lease is empty by contract
  EXPECT_EQ(budget.in_use(), 6u);
  b = budget.acquire(4);  // the old share goes back as the new one is taken over
  EXPECT_EQ(budget.in_use(), 4u);
  b = DecodeBudget::Lease();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, ADecodedPictureHoldsItsShareOfTheProcessBudget) {
  const std::uint64_t before = decode_budget().in_use();
  {
    auto image = decode_image(fx::png(200, 100, PNG_COLOR_TYPE_RGBA, 8, fx::solid({1, 2, 3, 4})));
    ASSERT_TRUE(image.ok()) << image.status().message();
    EXPECT_EQ(image->share.bytes(), 200u * 100u * 4u);
    EXPECT_EQ(decode_budget().in_use(), before + 200u * 100u * 4u);
    const DecodedImage copy = *image;  // a copy's pixels are not counted twice
    EXPECT_EQ(copy.share.bytes(), 0u);
    EXPECT_EQ(decode_budget().in_use(), before + 200u * 100u * 4u);
  }
  EXPECT_EQ(decode_budget().in_use(), before);
}

}  // namespace
}  // namespace quillmar::resources
