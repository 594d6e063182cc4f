/*
 * Checks how versions are ranked and refused, and how a release document is turned into the asset
 * for a platform. Tables of literal strings run through parse_semver and compare_precedence, or
 * through read_release and then asset_for, with no server or file involved. Error texts are
 * matched as substrings, so rewording one of those messages breaks a case here.
 */
#include <gtest/gtest.h>

#include "quillmar/updater/manifest.h"
#include "quillmar/updater/version.h"

namespace quillmar::updater {
namespace {

// Both strings must be valid versions: EXPECT_TRUE does not stop the function, and the results are
// used right after it.
int order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok() && y.ok()) << a << " " << b;
  return compare_precedence(*x, *y);
}

// Several pairs would come out the other way if compared as text: "10" sorts before "9" and before
// "2" there, but 0.1.10 must rank above 0.1.9, and 0.1.13-10 above 0.1.13-2.
TEST(Version, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.1.14", "0.1.13", 1},       {"0.1.13", "0.1.13", 0},       {"0.1.12", "0.1.13", -1},
      {"0.2.0", "0.1.99", 1},        {"1.0.0", "0.99.99", 1},       {"0.1.10", "0.1.9", 1},
      {"0.1.13-beta", "0.1.13", -1}, {"0.1.13-2", "0.1.13-10", -1}, {"0.1.13-a", "0.1.13-1", 1},
      {"0.1.13-a.b", "0.1.13-a", 1},  // build parts never order two equal releases
      {"0.1.13+1", "0.1.13", 0},     {"0.1.13+zz", "0.1.13+aa", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, RefusesMalformed) {
  // "1.2.3-" and "1.2.3+" fail on an empty identifier after the sign, and "1.2.3-01" on the
  // leading zero of a numeric one.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3-01"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

// The order is the preference: with both entries in a document, the deb address is expected.
const std::vector<std::string> kKeys = {"linux-x86_64-deb", "linux-x86_64"};

TEST(Manifest, FormsAndErrors) {
  struct Case {
    const char* body;
    const char* url;    // expected asset url, or nullptr when an error is expected
    const char* error;  // substring of the error
  } cases[] = {
      {R"({"version":"0.2.0","url":"https://x/a.deb","signature":"s"})", "https://x/a.deb", nullptr},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64-deb":{"url":"https://x/deb","signature":"s"},
          "linux-x86_64":{"url":"https://x/plain","signature":"s"}}})",
       "https://x/deb", nullptr},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"s"}}})",
       "https://x/plain", nullptr},
      {R"({"version":"0.2.0","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"https://x"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", nullptr,
       "\"linux-x86_64-deb\", \"linux-x86_64\""},
      {R"({"url":"u","signature":"s"})", nullptr, "Could not fetch a valid release JSON from the remote"},
      {R"({"version":"soon","url":"u","signature":"s"})", nullptr, "Could not fetch a valid release JSON"},
      {R"(not json)", nullptr, "Could not fetch a valid release JSON from the remote"},
      {R"([1,2])", nullptr, "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    auto release = read_release(c.body);
    // An error from read_release is carried over into the asset, so one check below covers
    // failures of both steps.
    Result<Asset> asset = release.ok() ? asset_for(*release, kKeys) : Result<Asset>(release.status());
    if (c.url) {
      ASSERT_TRUE(asset.ok()) << c.body << ": " << asset.status().message();
      EXPECT_EQ(asset->url, c.url);
    } else {
      ASSERT_FALSE(asset.ok()) << c.body;
      EXPECT_NE(asset.status().message().find(c.error), std::string::npos) << asset.status().message();
    }
  }
}

TEST(Manifest, KeepsNotesDateAndRawDocument) {
  // "x" is not a field the other tests use; it has to survive in raw, while notes arrives as body
  // and pub_date as unchanged text.
  auto r = read_release(
      R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-02T00:00:00Z","url":"u","signature":"s","x":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "n");
  EXPECT_EQ(r->date, "2026-01-02T00:00:00Z");
  EXPECT_EQ(r->raw["x"], 1);
}

}  // namespace
}  // namespace quillmar::updater
