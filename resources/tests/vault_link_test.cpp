// The vault scheme against a link that another thread keeps pointing inside and outside
// the notebook while requests go on: what is served is the file that was opened and
// checked, so the outside file's bytes never go out, whichever way each request ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vault_fixture.h"

namespace quillmar::resources {
namespace {

namespace fs = std::filesystem;
using testing::vault_pattern;
using testing::VaultFixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Points `link` at `target`, swapping in a new link in one rename.
void point(const fs::path& link, const fs::path& target) {
  const fs::path fresh = link.string() + ".new";
  fs::remove(fresh);
  fs::create_directory_symlink(target, fresh);  // a link to a file is made the same way
  fs::rename(fresh, link);
}

TEST(VaultLinks, AFlippingLinkNeverServesTheOutsideFile) {
  VaultFixture fx;
  const fs::path outside = fx.tmp / "vault" / "elsewhere";
  fs::create_directories(outside);
  fx.write_chunk(outside / "small.png", 10, "image/png");  // the same name and type as the inside file
  const crypto::Bytes outside_bytes = vault_pattern(10);
  struct Case {
    const char* what;
    fs::path link, inside, outside;
    std::string request;  // the path asked for, through the link
  };
  const Case cases[] = {
      {"link to the file", fx.data / "flip.png", fx.data / "res_0001" / "small.png", outside / "small.png",
       (fx.data / "flip.png").string()},
      {"link to a folder on the way", fx.data / "flipdir", fx.data / "res_0001", outside,
       (fx.data / "flipdir" / "small.png").string()},
  };
  CaptureStderr();  // the refused requests' log lines
  for (const Case& c : cases) {
    point(c.link, c.inside);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      for (bool in = false; !stop.load(); in = !in) point(c.link, in ? c.inside : c.outside);
    });
    int served_inside = 0, outside_served = 0;
    for (int i = 0; i < 400; ++i) {
      const shell::SchemeAnswer a = fx.get("p=" + c.request + "&k=nb");
      if (a.status != 200) continue;
      if (a.body == outside_bytes) ++outside_served;
      if (a.body == vault_pattern(1000)) ++served_inside;
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(outside_served, 0) << c.what;
    // The link stays on the inside: the file is served as ever.
    point(c.link, c.inside);
    const shell::SchemeAnswer settled = fx.get("p=" + c.request + "&k=nb");
    EXPECT_EQ(settled.status, 200) << c.what;
    EXPECT_EQ(settled.body, vault_pattern(1000)) << c.what << " (" << served_inside << " served while flipping)";
  }
  GetCapturedStderr();
}

}  // namespace
}  // namespace quillmar::resources
